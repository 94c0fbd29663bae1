// Client-defined storages: the storage-methods cipher, record parsing, archive names, the
// deletion request, the preparation of the first usable record, and the signature bytes.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "cppcrypto_ext/ctr.h"
#include "cppcrypto_ext/kuznyechik.h"
#include "framework/storage_methods_cipher.h"
#include "test_module.h"

namespace fs = boost::filesystem;

namespace {

using Storage = KvModuleUniversal::ClientDefinedStorageInfo;
using Archive = KvModuleUniversal::ClientDefinedArchiveInfo;

// What the backup client does: the plaintext under our own Kuznyechik-CTR, the key being the
// secret line resized to 32 bytes and the counter block "Tq" followed by zeros.
std::string encrypt(const std::string& plain, const std::string& secret) {
    // A longer secret is cut to 32 bytes and a shorter one is padded with NULs.
    std::string key = secret.substr(0, 32);
    key.resize(32, '\0');
    cppcrypto::kuznyechik cipher;
    cppcrypto::ctr mode(cipher);
    const unsigned char iv[2] = {'T', 'q'};
    // Only 2 bytes of IV are passed.
    mode.init(reinterpret_cast<const unsigned char*>(key.data()), 32, iv, 2);
    std::string out(plain.size(), '\0');
    // CTR output has the plaintext's length, with no padding.
    mode.encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                 reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

class Storages : public ::testing::Test {
  protected:
    void SetUp() override { record_logging(&log_); }
    void TearDown() override { quiet_logging(); }
    std::vector<std::string> log_;
};

// A module that serves the storage types it is given, with the framework's members at hand.
class StorageModule : public TestModule {
  public:
    // types holds the storage type numbers the module accepts. Autonomous support is on because
    // preparation fails without it, as the "no autonomous mode" case shows.
    explicit StorageModule(std::set<int> types, KvModuleOperations op = KvModuleOperations::backup)
        : types_(std::move(types)) {
        options_.operation = op;
        options_.supports_autonomous = true;
        options_.tmp_operation_directory = "/tmp/operation";
    }
    using KvModuleUniversal::client_defined_storage_prepare;
    using KvModuleUniversal::client_defined_storages_;
    using KvModuleUniversal::client_storage_id_;
    using KvModuleUniversal::client_storage_type_;
    using KvModuleUniversal::parse_json_of_client_defined_storage;
    using KvModuleUniversal::run_delete_from_client_defined_storage;
    using KvModuleUniversal::split_client_defined_archive_name;
    using KvModuleUniversal::split_client_defined_storage_record;
    using KvModuleUniversal::write_esign;

  protected:
    // Answers true only for the types given to the constructor.
    bool check_supported_client_defined_storage(int type) override {
        return types_.count(type) != 0;
    }

  private:
    std::set<int> types_;
};

TEST_F(Storages, SecretsOfEveryLengthDecryptTheirFile) {
    const std::string records = "{\"id\": 1, \"method\": {}}\n{\"id\": 2, \"method\": {}}\n";
    // Secret lengths of 1, 12, 32, 31 and 35 bytes fall below, at and above the 32-byte key.
    for (const std::string& secret :
         std::vector<std::string>{"s", "short secret", std::string(32, 'k'), std::string(31, 'k'),
                                  "0123456789abcdef0123456789abcdefXYZ"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(decrypt_storage_methods(encrypt(records, secret), secret), records);
        // NUL padding up to a whole block, and beyond, is not part of the text
        const std::string padded = records + std::string(16 - records.size() % 16 + 16, '\0');
        EXPECT_EQ(decrypt_storage_methods(encrypt(padded, secret), secret), records);
    }
    // Empty ciphertext gives empty text.
    EXPECT_EQ(decrypt_storage_methods("", "s"), "");
}

TEST_F(Storages, OnlyTheFirst32BytesOfTheSecretAreKey) {
    const std::string text = "{\"id\": 7, \"method\": {}}";
    const std::string secret = std::string(32, 'a');
    // Bytes beyond 32 do not change the key. 31 'a' gives a key whose last byte is NUL, so
    // decryption differs.
    EXPECT_EQ(decrypt_storage_methods(encrypt(text, secret), secret + "tail"), text);
    EXPECT_NE(decrypt_storage_methods(encrypt(text, secret), std::string(31, 'a')), text);
    // storage_methods_key pads "ab" with 30 NULs to 32 bytes.
    EXPECT_EQ(storage_methods_key("ab"), std::string("ab") + std::string(30, '\0'));
}

TEST_F(Storages, RecordForms) {
    const std::string signature =
        "static bool KvModuleUniversal::split_client_defined_storage_record(const string&, "
        "KvModuleUniversal::ClientDefinedStorageInfo&)";
    struct Case {
        std::string line;
        bool ok;
        int type;
        int id;
        std::string path;
        std::string error;
    };
    // A record with no known method gets type 3 and an empty path. local-directory gives type 1
    // with its string as the path. s3 gives type 2 with its value written back as compact JSON;
    // when both keys appear, s3 is used here. 4294967301 is 2^32 + 5, so its low 32 bits give 5,
    // and 2^63 - 1 gives -1. 2^63, 3.5, 1e3 and a quoted "7" are rejected as not a number.
    const Case cases[] = {
        {R"({"id": 3, "method": {}})", true, 3, 3, "", ""},
        {R"({"id": 12, "method": {"local-directory": "/srv/b"}, "x": 1})", true, 1, 12, "/srv/b",
         ""},
        {R"({"id": -4, "method": {"other": 1, "s3": {"bucket": "b", "n": [1, 2]}}})", true, 2, -4,
         R"({"bucket":"b","n":[1,2]})", ""},
        {R"({"id": 1, "method": {"s3": 5, "local-directory": "/x"}})", true, 2, 1, "5", ""},
        // the 32-bit id keeps the low bits of the 64-bit one
        {R"({"id": 4294967301, "method": {}})", true, 3, 5, "", ""},
        {R"({"id": 9223372036854775807, "method": {}})", true, 3, -1, "", ""},
        {R"({"id": 3.5, "method": {}})", false, 0, 0, "", ": id is not a number: "},
        {R"({"id": 1e3, "method": {}})", false, 0, 0, "", ": id is not a number: "},
        {R"({"id": 9223372036854775808, "method": {}})", false, 0, 0, "", ": id is not a number: "},
        {R"({"id": "7", "method": {}})", false, 0, 0, "", ": id is not a number: "},
        {R"({"id": 1, "method": []})", false, 0, 0, "", ": method is not an object"},
        {R"({"id": 1, "method": {"ftp": "x"}})", false, 0, 0, "",
         ": can't parse client defined storage json string: "},
        {R"({"method": {}})", false, 0, 0, "", ": storage record format is invalid: "},
        {R"([1, 2])", false, 0, 0, "", ": json value is not an object"},
        {R"("text")", false, 0, 0, "", ": json value is not an object"},
        {R"({"id": 1,)", false, 0, 0, "", ": boost::json: "},
    };
    // an "s3" configuration nested deeper than the JSON parser's default allows
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // Forty levels of nesting parse, and the s3 value is returned unchanged.
    const Case nested = {R"({"id": 2, "method": {"s3": )" + deep + "}}", true, 2, 2, deep, ""};
    // 1001 levels is deeper than the parser accepts, so the record fails with a boost::json error.
    const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
    const Case hostile = {
        R"({"id": 2, "method": {"s3": )" + too_deep + "}}", false, 0, 0, "", ": boost::json: "};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(nested);
    all.push_back(hostile);
    for (const Case& c : all) {
        SCOPED_TRACE(c.line.substr(0, 80));
        log_.clear();
        Storage record;
        // ASSERT stops the case before its fields are checked against a wrong result.
        ASSERT_EQ(StorageModule::split_client_defined_storage_record(c.line, record), c.ok);
        if (c.ok) {
            EXPECT_EQ(record.type, c.type);
            EXPECT_EQ(record.id, c.id);
            EXPECT_EQ(record.path, c.path);
            // A successful parse logs nothing.
            EXPECT_TRUE(log_.empty());
        } else {
            // Each failure message is the function signature followed by the case's reason.
            EXPECT_TRUE(logged(log_, signature + c.error)) << ::testing::PrintToString(log_);
        }
    }
}

TEST_F(Storages, ArchiveNames) {
    struct Case {
        std::string name;
        bool ok;
        int type;
        int id;
        std::string file;
    };
    // The form is type@id@file, and '#' may also follow the type. Only the first two separators
    // split, so the file name keeps any later '@'. Names fail with an empty or missing file, a
    // missing or empty id, the id 99999999999, or an unknown type. Fields are checked only when
    // the split succeeds.
    const Case cases[] = {
        {"local-directory@12@archive42", true, 1, 12, "archive42"},
        {"local-directory#12@a@b", true, 1, 12, "a@b"},
        {"s3@-3@x.kvfd", true, 2, -3, "x.kvfd"},
        {"default@7@z", true, 3, 7, "z"},
        {"default@7@", false, 3, 7, ""},
        {"default@7", false, 3, 7, ""},
        {"s3", false, 2, 0, ""},
        {"local-directory", false, 1, 0, ""},
        {"local-directory@@x", false, 1, 0, ""},
        {"local-directory@99999999999@x", false, 1, 0, ""},
        {"ftp@1@x", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Archive info;
        EXPECT_EQ(StorageModule::split_client_defined_archive_name(c.name, info), c.ok);
        if (c.ok) {
            EXPECT_EQ(info.type, c.type);
            EXPECT_EQ(info.id, c.id);
            EXPECT_EQ(info.name, c.file);
        }
    }
}

TEST_F(Storages, DeletionRequests) {
    using Entries = std::vector<std::pair<int, std::string>>;
    struct Case {
        std::string json;
        bool ok;
        Entries entries;
        std::string error;
    };
    // "{}" yields one default entry of type 3. Otherwise members are read in the order written (b
    // before a). An empty value adds nothing, and a bare "s3" gives an empty configuration. An
    // unknown type or a non-string value is logged and skipped while the call still succeeds. Only
    // a non-object or unparsable text makes it fail.
    const Case cases[] = {
        {"{}", true, {{3, ""}}, ""},
        {R"({"b": "local-directory@/srv/x", "a": "s3@conf", "c": "", "d": "s3"})",
         true,
         {{1, "/srv/x"}, {2, "conf"}, {2, ""}},
         ""},
        {R"({"a": "ftp@x"})", true, {}, ": wrong client defined storage type here: ftp@x"},
        {R"({"a": 5})", true, {}, ": wrong client defined storage type here: 5"},
        {"[]", false, {}, ": json value is not an object"},
        {"{", false, {}, ": exception: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        log_.clear();
        // No supported types are given, yet every known type above still parses.
        StorageModule module({});
        Entries entries;
        EXPECT_EQ(module.parse_json_of_client_defined_storage(c.json, entries), c.ok);
        EXPECT_EQ(entries, c.entries);
        if (!c.error.empty()) {
            EXPECT_TRUE(logged(log_, c.error)) << ::testing::PrintToString(log_);
        }
    }
}

class Preparation : public Storages {
  protected:
    void SetUp() override {
        Storages::SetUp();
        root_ = fs::temp_directory_path() / fs::unique_path("storages-%%%%%%%%");
        fs::create_directories(root_ / "store");
        // root_ holds a real directory "store" and a regular file "file" for the directory checks.
        std::ofstream((root_ / "file").string()) << "x";
    }
    void TearDown() override {
        fs::remove_all(root_);
        Storages::TearDown();
    }
    std::string store() const { return (root_ / "store").string(); }
    fs::path root_;
};

TEST_F(Preparation, AnUnsupportedTypeEndsItAtOnce) {
    StorageModule module({1});
    // The unsupported first record ends preparation even though the second is usable. The type
    // stays 0 and autonomous stays off.
    module.client_defined_storages_ = {{2, 5, "{}"}, {1, 6, store()}};
    EXPECT_FALSE(module.client_defined_storage_prepare());
    EXPECT_TRUE(logged(log_, "The module doesn't support client defined storage type: 2"));
    EXPECT_EQ(module.client_storage_type_, 0);
    EXPECT_FALSE(module.options_.autonomous);
}

TEST_F(Preparation, UnusableDirectoriesArePassedOver) {
    StorageModule module({1});
    module.options_.remote_backup_host = "remote";
    module.options_.reference_snapshot = "local-directory@6@vm1_full.snap";
    const std::string missing = (root_ / "missing").string();
    const std::string file = (root_ / "file").string();
    // Records are tried in order: a missing path and a regular file are logged and passed over,
    // and the third record is chosen.
    module.client_defined_storages_ = {{1, 4, missing}, {1, 5, file}, {1, 6, store()}};
    ASSERT_TRUE(module.client_defined_storage_prepare());
    EXPECT_TRUE(logged(log_, missing + " doen't exist"));
    EXPECT_TRUE(logged(log_, file + " is not a directory"));
    EXPECT_TRUE(logged(log_, "Use client defined storage 'local-directory'@" + store()));
    EXPECT_EQ(module.client_storage_id_, 6);
    EXPECT_EQ(module.client_storage_type_, 1);
    // Choosing a directory makes it the operation directory, turns autonomous on, clears the
    // remote host and strips the "local-directory@6@" prefix from the reference snapshot.
    EXPECT_EQ(module.options_.tmp_operation_directory, store());
    EXPECT_TRUE(module.options_.autonomous);
    EXPECT_EQ(module.options_.remote_backup_host, "");
    EXPECT_EQ(module.options_.reference_snapshot, "vm1_full.snap");
    EXPECT_TRUE(logged(log_, "Rename reference snapshot to: vm1_full.snap"));
}

TEST_F(Preparation, NoUsableDirectory) {
    StorageModule module({1});
    module.client_defined_storages_ = {{1, 4, (root_ / "missing").string()}};
    // When every record is unusable, preparation fails.
    EXPECT_FALSE(module.client_defined_storage_prepare());
    EXPECT_TRUE(logged(log_, "There is no good client defined storage"));
}

TEST_F(Preparation, ByOperationAndType) {
    using Op = KvModuleOperations;
    const std::string signature = "bool KvModuleUniversal::client_defined_storage_prepare()";
    struct Case {
        const char* name;
        Op op;
        int type;
        bool autonomous_supported;
        bool ok;
        std::string tmp;
        std::string message;
    };
    // Type 3 succeeds and keeps the operation directory, while type 2 fails even though the module
    // accepts it. Restore keeps its directory and strips the prefix from the meta file name.
    // Verification and deletion switch to the store, and replica creation is rejected. Without
    // autonomous support preparation fails, but the directory has already been switched to the
    // store.
    const Case cases[] = {
        {"default storage", Op::backup, 3, true, true, "/tmp/operation",
         signature + " Using module default storage."},
        {"s3 accepted by the module", Op::backup, 2, true, false, "/tmp/operation",
         signature + ": unsupported client defined storage type: 2"},
        {"restore keeps its directory", Op::restore, 1, true, true, "/tmp/operation",
         "Rename snapshot to: a.snap"},
        {"verification", Op::verify_in_client_defined_storage, 1, true, true, "<store>", ""},
        {"deletion", Op::delete_from_client_defined_storage, 1, true, true, "<store>", ""},
        {"replica", Op::create_replica, 1, true, false, "<store>",
         signature + ", line: 960: unsupported operation: 12"},
        {"no autonomous mode", Op::backup, 1, false, false, "<store>",
         "To use client defined storage the module MUST support autonomous mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        StorageModule module({c.type}, c.op);
        module.options_.supports_autonomous = c.autonomous_supported;
        module.options_.meta_file = "local-directory@3@a.snap";
        // Only type 1 records get a real path; the others have an empty one.
        module.client_defined_storages_ = {{c.type, 9, c.type == 1 ? store() : ""}};
        EXPECT_EQ(module.client_defined_storage_prepare(), c.ok);
        EXPECT_EQ(module.options_.tmp_operation_directory, c.tmp == "<store>" ? store() : c.tmp);
        // Type and id are set from the record in every case, failures included.
        EXPECT_EQ(module.client_storage_type_, c.type);
        EXPECT_EQ(module.client_storage_id_, 9);
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(log_, c.message)) << ::testing::PrintToString(log_);
        }
    }
}

TEST_F(Preparation, NoRecords) {
    StorageModule module({1});
    // No records means nothing to prepare, and preparation succeeds. The expected message has no
    // separator after the signature.
    EXPECT_TRUE(module.client_defined_storage_prepare());
    EXPECT_TRUE(logged(log_,
                       "bool KvModuleUniversal::client_defined_storage_prepare()No client "
                       "defined storage"));
}

TEST_F(Preparation, DeletionRemovesTheSnapshotItUnpacked) {
    // a snapshot file whose meta file the deletion hook may read; afterwards only the client's
    // request is left to the storage
    TestModule packer;
    packer.options_.tmp_operation_directory = root_.string();
    packer.options_.archive_name = "a";
    fs::create_directories(packer.snapshot_directory_path());
    std::ofstream(packer.meta_filename()) << "meta";
    // pack_snapshot_file returns 0 here; the directory is then removed so only the packed snapshot
    // file is left.
    ASSERT_EQ(packer.pack_snapshot_file(), 0);
    fs::remove_all(packer.snapshot_directory_path());

    StorageModule module({}, KvModuleOperations::delete_from_client_defined_storage);
    module.options_.tmp_operation_directory = root_.string();
    module.options_.cds_delete_json = "{}";
    module.options_.meta_file = packer.snapshot_filename();
    // With the request "{}" the deletion returns 0 and leaves no a.snap_dir under the operation
    // directory.
    EXPECT_EQ(module.run_delete_from_client_defined_storage(), 0u);
    EXPECT_FALSE(fs::exists(root_ / "a.snap_dir"));
}

TEST_F(Preparation, SignatureBytes) {
    struct Case {
        std::string hex;
        std::string bytes;
    };
    // Hex digits are read in either case.
    const Case cases[] = {
        {"00ff10Ab", std::string("\x00\xff\x10\xab", 4)},
        {"00FF10aB", std::string("\x00\xff\x10\xab", 4)},
        {"0a1", "\x0a"},                         // the odd last digit is dropped
        {"zz0g41", std::string("\x00\x41", 2)},  // "zz" gives nothing, "0g" reads 0
        {" f", "\x0f"},                          // leading blanks are skipped
        {"", ""},
    };
    const std::string path = (root_ / "sign").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        StorageModule module({});
        // Every input succeeds, malformed hex included. Each case writes to the same path, and the
        // content must equal only that case's bytes.
        ASSERT_TRUE(module.write_esign(c.hex, path));
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        EXPECT_EQ(content.str(), c.bytes);
    }
    StorageModule module({});
    // A path whose parent directory is missing makes write_esign fail and log "can't create".
    EXPECT_FALSE(module.write_esign("00", (root_ / "missing" / "sign").string()));
    EXPECT_TRUE(logged(log_,
                       "bool KvModuleUniversal::write_esign(const string&, const string&): "
                       "can't create: " +
                           (root_ / "missing" / "sign").string()));
}

}  // namespace

namespace {

// An autonomous restore from a storage: the archive name says where the archive lies.
TEST_F(Preparation, AutonomousRestoreFromAStorage) {
    using Op = KvModuleOperations;
    struct Case {
        std::string archive;
        bool ok;
        std::string renamed;
        std::string message;
    };
    // A default-storage archive skips the archiver and keeps its name. An s3 archive is rejected.
    // For a local-directory archive the "type@id@" prefix is stripped before the run, which fails
    // here.
    const Case cases[] = {
        {"default@3@vm1_full_a.kvfd", true, "default@3@vm1_full_a.kvfd",
         "Module default storage. Skipping kvfd run."},
        {"s3@3@vm1_full_a.kvfd", false, "s3@3@vm1_full_a.kvfd",
         "bool KvModuleUniversal::make_restore(const bool&): unsupported client defined storage "
         "here: s3@3@vm1_full_a.kvfd"},
        // the archiver is not installed here: the run itself fails after the rename
        {"local-directory@3@vm1_full_a.kvfd", false, "vm1_full_a.kvfd",
         "Rename restored object to: vm1_full_a.kvfd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        log_.clear();
        // Types 1 and 3 are accepted, and the one record is a default-storage record.
        StorageModule module({1, 3}, Op::restore);
        module.options_.autonomous = true;
        module.options_.record_id = "rec";
        module.options_.archive_name = c.archive;
        module.options_.tmp_operation_directory = root_.string();
        module.client_defined_storages_ = {{3, 3, ""}};
        EXPECT_EQ(module.make_restore(false), c.ok);
        EXPECT_EQ(module.options_.archive_name, c.renamed);
        EXPECT_TRUE(logged(log_, c.message)) << ::testing::PrintToString(log_);
    }
    // with storage records the restore directory is named after the record
    StorageModule module({3}, Op::restore);
    module.options_.autonomous = true;
    module.options_.record_id = "rec";
    module.options_.archive_name = "vm1_full_a.kvfd";
    module.options_.tmp_operation_directory = root_.string();
    module.client_defined_storages_ = {{3, 3, ""}};
    // The restore directory is named after record_id: "rec" gives root_/rec.rest.
    ASSERT_EQ(module.define_restore_directory(), 0);
    EXPECT_EQ(module.options_.tmp_operation_directory, (root_ / "rec.rest").string());
}

}  // namespace
