/*
 * Tests restore_parameters::read, listing and restore_type_of from tables of inputs and expected
 * outputs. Each read row is fed to read through a lookup over a map. The row then checks the code
 * read returns, the fields it leaves in a fresh conf, and fragments of the captured log. Listing
 * is compared whole against the option description text for given storages. restore_type_of is
 * checked against pairs of text and expected type.
 */
#include "isp_vmmanager/restore/restore_parameters.h"

#include <gtest/gtest.h>

#include <map>

#include "module/rest_test_support.h"

namespace {

// Every expected log message starts with this prefix. The two warnings built from it are what read
// logs when restore_type or wake_up_on_restore is absent.
const std::string kSig = "int KvModuleIspVmmanager::get_special_parameters()";
const std::string kTypeWarning =
    kSig + ": restore_type option is not specified. Using default: 1\n";
const std::string kWakeWarning =
    kSig + ": wake_up_on_restore option is not specified. Using default: 0\n";

// One row per input map. result is read's return code, 0 or 14 in these rows. type to mac are the
// conf fields expected afterwards. An empty log list means the log must hold no "Error" at all.
struct ReadCase {
    const char* name;
    std::map<std::string, std::string> params;
    int result;
    int32_t type;
    uint64_t storage;
    bool wake;
    std::string ip;
    std::string mac;
    std::vector<std::string> log;  // fragments the log must hold
};

// Whether the log holds the text; a coloured level puts its reset before a line end.
bool logged(const rest_test::LogCapture& log, std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return log.has(text);
}

// As the framework answers: present with a non-empty value.
restore_parameters::Lookup lookup_in(const std::map<std::string, std::string>& params) {
    // The lambda captures params by reference, so the Lookup must not outlive the map it was built
    // from. Here each map lives for the whole read call. A key present with an empty value still
    // sets value to "" but returns false, so read treats it as absent.
    return [&params](const std::string& name, std::string& value) {
        const auto found = params.find(name);
        if (found == params.end()) return false;
        value = found->second;
        return !value.empty();
    };
}

// Shows how read handles each case. Unsupported or unparsable restore_type values leave type -1
// but return 0. A missing address for type 3, or an unrecognized wake-up word, returns 14. A
// target_storage that fails to parse keeps 0 and returns 0.
TEST(RestoreParameters, Reading) {
    const std::string bad_type =
        kSig + ": bad_lexical_cast exception occurred while parsing restore_type value: ";
    const std::string bad_storage =
        kSig + ": bad_lexical_cast exception occurred while parsing target_storage value: ";
    const std::string no_addresses =
        kSig + ": IP and MAC addresses should be specified for this restore type: 3\n";
    // Worked rows: "12" gives -1 because the whole leading number is taken, not the "1". With type
    // 3 the IP is read first, and a missing MAC keeps that IP but returns 14. A missing IP returns
    // before the MAC is looked up, so mac stays "".
    const ReadCase cases[] = {
        {"nothing given", {}, 0, 1, 0, false, "", "", {kTypeWarning, kWakeWarning}},
        {"empty values count as absent",
         {{"restore_type", ""}, {"wake_up_on_restore", ""}},
         0,
         1,
         0,
         false,
         "",
         "",
         {kTypeWarning, kWakeWarning}},
        {"choice text of type 2",
         {{"restore_type", "2 - Restore disks only"}},
         0,
         2,
         0,
         false,
         "",
         "",
         {}},
        {"type 3 with both addresses",
         {{"restore_type", "3 - Create new VM"},
          {"ip_address", "10.0.0.9"},
          {"mac_address", "52:54:00:aa:bb:cc"},
          {"wake_up_on_restore", "yes"}},
         0,
         3,
         0,
         true,
         "10.0.0.9",
         "52:54:00:aa:bb:cc",
         {}},
        {"type 3 without the MAC keeps the IP",
         {{"restore_type", "3"}, {"ip_address", "10.0.0.9"}},
         14,
         3,
         0,
         false,
         "10.0.0.9",
         "",
         {no_addresses}},
        {"type 3 without the IP does not read the MAC",
         {{"restore_type", "3"}, {"mac_address", "52:54:00:aa:bb:cc"}},
         14,
         3,
         0,
         false,
         "",
         "",
         {no_addresses}},
        {"addresses are not read for type 1",
         {{"restore_type", "1"}, {"ip_address", "10.0.0.9"}, {"mac_address", "m"}},
         0,
         1,
         0,
         false,
         "",
         "",
         {}},
        // The leading number decides, never the first character alone.
        {"12 is no type",
         {{"restore_type", "12"}},
         0,
         -1,
         0,
         false,
         "",
         "",
         {kSig + ": unsupported restore_type value: 12. Available values: 1, 2, 3\n"}},
        {"30 is no type", {{"restore_type", "30 - x"}}, 0, -1, 0, false, "", "", {"value: 30"}},
        {"0 is no type", {{"restore_type", "0"}}, 0, -1, 0, false, "", "", {"value: 0"}},
        {"huge number",
         {{"restore_type", "99999999999999999999999"}},
         0,
         -1,
         0,
         false,
         "",
         "",
         {"unsupported restore_type value: 99999999999999999999999"}},
        {"leading blank",
         {{"restore_type", " 1"}},
         0,
         -1,
         0,
         false,
         "",
         "",
         {bad_type + "1\n"}},  // the log shrinks blank runs
        {"letter", {{"restore_type", "x1"}}, 0, -1, 0, false, "", "", {bad_type + "x1\n"}},
        {"minus sign", {{"restore_type", "-1"}}, 0, -1, 0, false, "", "", {bad_type + "-1\n"}},
        {"storage choice text",
         {{"target_storage", "12 - ceph-pool"}},
         0,
         1,
         12,
         false,
         "",
         "",
         {}},
        {"storage without name", {{"target_storage", "5"}}, 0, 1, 5, false, "", "", {}},
        {"storage of letters keeps 0",
         {{"target_storage", "local"}},
         0,
         1,
         0,
         false,
         "",
         "",
         {bad_storage + "local\n"}},
        {"storage with a leading blank",
         {{"target_storage", " 5"}},
         0,
         1,
         0,
         false,
         "",
         "",
         {bad_storage + "5\n"}},
        // An unsigned conversion would turn -5 into 2^64 - 5.
        {"negative storage",
         {{"target_storage", "-5 - x"}},
         0,
         1,
         0,
         false,
         "",
         "",
         {bad_storage + "-5 - x\n"}},
        {"storage beyond 64 bits",
         {{"target_storage", "18446744073709551616"}},
         0,
         1,
         0,
         false,
         "",
         "",
         {bad_storage}},
        {"wake-up t", {{"wake_up_on_restore", "t"}}, 0, 1, 0, true, "", "", {}},
        {"wake-up y", {{"wake_up_on_restore", "y"}}, 0, 1, 0, true, "", "", {}},
        {"wake-up no", {{"wake_up_on_restore", "no"}}, 0, 1, 0, false, "", "", {}},
        {"wake-up in capitals",
         {{"wake_up_on_restore", "Yes"}},
         14,
         1,
         0,
         false,
         "",
         "",
         {kSig + "Failed to recognize wake_up_on_restore option, its value: Yes. Available "
                 "values to set: true/false, yes/no\n"}},
    };
    // A fresh LogCapture and conf for every row keep one row's messages or fields from satisfying
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rest_test::LogCapture log;
        conf settings;
        EXPECT_EQ(restore_parameters::read(lookup_in(c.params), settings), c.result);
        EXPECT_EQ(settings.restore_type, c.type);
        EXPECT_EQ(settings.target_storage, c.storage);
        EXPECT_EQ(settings.wake_up_on_restore, c.wake);
        EXPECT_EQ(settings.ip_address, c.ip);
        EXPECT_EQ(settings.mac_address, c.mac);
        for (const auto& fragment : c.log) EXPECT_TRUE(logged(log, fragment)) << log.text();
        // Rows with no expected fragment still check the log, so a silent-success row fails if
        // read logs any error in passing.
        if (c.log.empty()) {
            EXPECT_EQ(log.text().find("Error"), std::string::npos) << log.text();
        }
    }
}

// When wake_up_on_restore is absent, read logs the value already held in settings, here 1 because
// it was preset to true. A default conf gives the "Using default: 0" line of kWakeWarning instead.
TEST(RestoreParameters, WakeUpDefaultShowsTheCurrentValue) {
    rest_test::LogCapture log;
    conf settings;
    settings.wake_up_on_restore = true;
    const std::map<std::string, std::string> none;
    EXPECT_EQ(restore_parameters::read(lookup_in(none), settings), 0);
    EXPECT_TRUE(
        logged(log, kSig + ": wake_up_on_restore option is not specified. Using default: 1"))
        << log.text();
}

// Each option line has the form "name: type :default or choices:description:". Every choice is
// followed by ##SEP##. The storage choices start with "0 - Same as source" and then add "id -
// name" for each pair, in the order given.
TEST(RestoreParameters, Listing) {
    const std::string type_line =
        "restore_type: string :1 - Delete current VM##SEP##2 - Restore disks only##SEP##3 - "
        "Create new VM##SEP##:Type of VM restore:\n";
    const std::string rest =
        "ip_address: string ::IP address for the new VM:\n"
        "mac_address: string ::MAC address for the new VM:\n";
    const std::string wake =
        "wake_up_on_restore: bool :false:If set, VM will be turned on after restore:\n";
    EXPECT_EQ(restore_parameters::listing({{5, "local"}}),
              type_line + rest +
                  "target_storage: string :0 - Same as source##SEP##5 - local##SEP##:Storage "
                  "where new VM's disks should be created:\n" +
                  wake);
    // Names are shown as they are, separators and colons included.
    EXPECT_EQ(restore_parameters::listing({{18446744073709551615ull, "a##SEP##b:c"}, {7, ""}}),
              type_line + rest +
                  "target_storage: string :0 - Same as source##SEP##18446744073709551615 - "
                  "a##SEP##b:c##SEP##7 - ##SEP##:Storage where new VM's disks should be "
                  "created:\n" +
                  wake);
}

// The leading decimal digits decide the type. "2abc" gives 2 and "03" gives 3. "12", "4" and "0"
// fall outside 1 to 3 and give -1. A sign or blank before the digits ("+1", "\t2") and the empty
// text also give -1.
TEST(RestoreParameters, RestoreTypeOf) {
    const std::pair<const char*, int32_t> cases[] = {
        {"1", 1},    {"2", 2},  {"3", 3},   {"3 - Create new VM", 3},
        {"2abc", 2}, {"03", 3}, {"12", -1}, {"4", -1},
        {"0", -1},   {"", -1},  {"+1", -1}, {"\t2", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(restore_parameters::restore_type_of(c.first), c.second) << c.first;
}

}  // namespace
