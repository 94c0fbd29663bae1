// The signature checks' command lines: the usual text for ordinary values, one shell word for
// any value.

#include "framework/esign_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kv_utils_common.h"

namespace {

// Paths and the file name are single-quoted even when they need no quoting, while the hash is
// glued to a bare "-".
TEST(EsignCommands, OrdinaryValuesGiveTheUsualText) {
    EXPECT_EQ(openssl_check_command("/k/pub.pem", "sha256", "/t/task_5.snapshot.sign", "a.meta"),
              "/usr/bin/openssl dgst -signature '/t/task_5.snapshot.sign' -sha256 -verify "
              "'/k/pub.pem' 'a.meta'");
    EXPECT_EQ(kvfd_check_command("/k/pub.pem", "/t/task_5.archive.sign", "archive42"),
              "/opt/korvessa/bin/kvfd -n 'archive42' -g '/t/task_5.archive.sign' --verify "
              "--public-key '/k/pub.pem'");
}

// The shell hands every value back as one argument, unchanged.
TEST(EsignCommands, HostileValuesStayOneArgumentEach) {
    const std::string key = "k'ey $(echo no) `echo no`.pem";
    const std::string hash = "sha256 -out /x;echo no";
    const std::string signature = "s\\ig\n'\"";
    const std::string file = "-f i;le|&";
    std::string out;
    const std::string print = "printf '<%s>' ";
    // "set --" loads the command's words as positional parameters, "shift" drops the program path,
    // and printf wraps each remaining argument in angle brackets. A value split in two, or text
    // run as a command, would show up as extra brackets or an "no" in the output.
    ASSERT_EQ(kv_utils_common::execute_command(
                  "set -- " + openssl_check_command(key, hash, signature, file) + "; shift; " +
                      print + "\"$@\"",
                  out),
              0);
    // The hash arrives as one word together with its leading "-", even though it holds spaces, a
    // redirection and a separator.
    EXPECT_EQ(out, "<dgst><-signature><" + signature + "><-" + hash + "><-verify><" + key + "><" +
                       file + ">");
    out.clear();
    ASSERT_EQ(
        kv_utils_common::execute_command(
            "set -- " + kvfd_check_command(key, signature, file) + "; shift; " + print + "\"$@\"",
            out),
        0);
    // kvfd's order: -n file, -g signature, --verify, then --public-key key.
    EXPECT_EQ(out,
              "<-n><" + file + "><-g><" + signature + "><--verify><--public-key><" + key + ">");
}

}  // namespace
