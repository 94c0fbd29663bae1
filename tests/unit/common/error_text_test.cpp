/*
 * Checks that korvessa::error_text turns exceptions into short messages. JSON parse errors and
 * boost::system::system_error lose the library source location that the library's own what()
 * carries, and a system_error keeps its caller-given prefix before the code's message. A
 * filesystem_error names the operation, then the message and the quoted paths, and any other
 * exception passes its what() through unchanged. The helper located builds codes that carry a
 * source location, as a failing library call would, so the stripping is exercised on them.
 */
#include "common/error_text.h"

#include <gtest/gtest.h>

#include <boost/assert/source_location.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>

#include "common/temporary_directory.h"

namespace {

// A code as the libraries set it when they fail: with the place in their sources.
boost::system::error_code located(boost::json::error error) {
    // Static storage keeps the location alive, since the error_code holds only the pointer given
    // to assign.
    static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
    boost::system::error_code code;
    code.assign(error, &here);
    return code;
}

std::string thrown_by_json(const std::string& text) {
    try {
        boost::json::parse(text);
    } catch (const std::exception& e) {
        // Confirming that the raw text contains " at " shows that a matching result below comes
        // from error_text removing it.
        EXPECT_NE(std::string(e.what()).find(" at "), std::string::npos)
            << "the library's own text carries the location: " << e.what();
        return korvessa::error_text(e);
    }
    return "nothing thrown";
}

TEST(ErrorText, JsonParseErrorsWithoutTheLibrarysSourceLocation) {
    EXPECT_EQ(thrown_by_json("{\"a\":}"), "syntax error");
    // Forty nested arrays exceed the parser's default depth limit of 32, which gives "too deep".
    EXPECT_EQ(thrown_by_json(std::string(40, '[') + std::string(40, ']')), "too deep");
}

TEST(ErrorText, SystemErrorsKeepTheirPrefixAndLoseTheLocation) {
    const boost::system::error_code code = located(boost::json::error::syntax);
    EXPECT_EQ(korvessa::error_text(boost::system::system_error(code)), "syntax error");
    EXPECT_EQ(korvessa::error_text(boost::system::system_error(code, "reading the metadata")),
              "reading the metadata: syntax error");
    // A code without a location keeps nothing of its category's name either.
    EXPECT_EQ(korvessa::error_text(boost::system::system_error(
                  boost::json::make_error_code(boost::json::error::exponent_overflow))),
              "exponent overflow");
}

TEST(ErrorText, FilesystemErrorsNameTheOperationAndThePaths) {
    auto dir = kv_files::TemporaryDirectory::create("error_text_test.");
    const std::string missing = dir.path() + "/missing";
    try {
        // A missing path makes file_size throw filesystem_error, whose text here reads operation,
        // system message, then the quoted path.
        boost::filesystem::file_size(missing);
        FAIL() << "no error for a missing file";
    } catch (const std::exception& e) {
        EXPECT_EQ(korvessa::error_text(e),
                  "boost::filesystem::file_size: No such file or "
                  "directory: \"" +
                      missing + "\"");
    }
    // With two paths both are quoted and joined by a comma, and the located code shows the
    // location is dropped here as well.
    const boost::filesystem::filesystem_error two("boost::filesystem::copy_file", "/a b", "/c",
                                                  located(boost::json::error::syntax));
    EXPECT_EQ(korvessa::error_text(two),
              "boost::filesystem::copy_file: syntax error: \"/a b\", \"/c\"");
}

TEST(ErrorText, OtherExceptionsAsTheySayThemselves) {
    // The bracketed " at " in a plain runtime_error is kept, so the stripping applies only to the
    // library error types above.
    EXPECT_EQ(korvessa::error_text(std::runtime_error("plain [x at y]")), "plain [x at y]");
    EXPECT_EQ(korvessa::error_text(std::out_of_range("out of range")), "out of range");
}

}  // namespace
