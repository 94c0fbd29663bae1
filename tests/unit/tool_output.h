#pragma once
// Known answers from independent tools: the output of a program of the host run on bytes.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "common/kv_utils_common.h"
#include "common/shell_quote.h"

// What `<command> <file>` prints for a temporary file holding bytes; a failing command fails the
// test.
inline std::string tool_output(const std::string& command, const std::string& bytes) {
    namespace fs = boost::filesystem;
    const fs::path file = fs::temp_directory_path() / fs::unique_path("tool-input-%%%%%%%%");
    std::ofstream(file.string(), std::ios::binary) << bytes;
    std::string out;
    const int status = kv_utils_common::execute_command(
        command + " " + kv_utils_common::shell_quote(file.string()), out);
    fs::remove(file);
    EXPECT_EQ(status, 0) << command << ": " << out;
    return out;
}
