/*
 * Pins down the INI dialect that Ini::parse accepts and how its values are read back. Two
 * parameterized tables drive most of it: a row holds a text and either the value one key must give
 * or a fragment of the IniError that parsing must raise. The plain tests after them cover several
 * reads from one text, layering one Ini over another, and conversion to booleans and whole
 * numbers. Structure is checked while parsing, but substitution and conversion happen on read, so
 * their errors come out of get, get_int and get_bool.
 */
#include <gtest/gtest.h>

#include "shell/ini.h"

namespace ovrin::shell::ini {
namespace {

// The name becomes the last part of the generated test name, so it has to be unique in its table
// and made of letters, digits and underscores.
struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* expected;
};

class IniReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReads, Value) {
    const ReadCase& c = GetParam();
    Ini ini = Ini::parse(c.text);
    EXPECT_EQ(ini.get(c.section, c.key), c.expected);
}

// Whichever delimiter comes first splits the line: "a: b = c" gives key a with value "b = c". An
// indented line after a key extends its value even when it looks like a key itself. Blank lines
// inside a value stay as empty lines, while those at its end are dropped. Substituted values are
// expanded in turn: a is x, so b is xx and c is [xx].
INSTANTIATE_TEST_SUITE_P(
    Rules, IniReads,
    ::testing::Values(
        ReadCase{"equals", "[s]\nkey = value\n", "s", "key", "value"},
        ReadCase{"colon", "[s]\nkey: value\n", "s", "key", "value"},
        ReadCase{"first_delimiter_splits", "[s]\nurl = http://h:8000/x=1\n", "s", "url", "http://h:8000/x=1"},
        ReadCase{"colon_before_equals", "[s]\na: b = c\n", "s", "a", "b = c"},
        ReadCase{"blanks_trimmed", "[s]\n   key\t=   spaced value  \n", "s", "key", "spaced value"},
        ReadCase{"key_case_insensitive_in_file", "[s]\nBase_URL = x\n", "s", "base_url", "x"},
        ReadCase{"key_case_insensitive_on_read", "[s]\nbase_url = x\n", "s", "BASE_URL", "x"},
        ReadCase{"empty_value", "[s]\nkey =\n", "s", "key", ""},
        ReadCase{"comment_lines", "# top\n[s]\n; note\n  # indented note\nkey = v\n", "s", "key", "v"},
        ReadCase{"no_inline_comments", "[s]\nkey = a ; b # c\n", "s", "key", "a ; b # c"},
        ReadCase{"continuation", "[s]\nkey = one\n  two\n\tthree\nother = x\n", "s", "key", "one\ntwo\nthree"},
        ReadCase{"blank_line_inside_value_kept", "[s]\nkey = one\n\n  two\n", "s", "key", "one\n\ntwo"},
        ReadCase{"trailing_blank_lines_dropped", "[s]\nkey = one\n  two\n\n\n", "s", "key", "one\ntwo"},
        ReadCase{"comment_inside_value_skipped", "[s]\nkey = one\n# gone\n  two\n", "s", "key", "one\ntwo"},
        ReadCase{"indented_key_line_continues", "[s]\nkey = one\n  other = two\n", "s", "key", "one\nother = two"},
        ReadCase{"percent_doubled", "[s]\nkey = 100%% sure\n", "s", "key", "100% sure"},
        ReadCase{"substitution", "[s]\nhost = h\nurl = https://%(host)s/api\n", "s", "url", "https://h/api"},
        ReadCase{"substitution_case_insensitive", "[s]\nHost = h\nurl = %(HOST)s\n", "s", "url", "h"},
        ReadCase{"substitution_chain", "[s]\na = x\nb = %(a)s%(a)s\nc = [%(b)s]\n", "s", "c", "[xx]"},
        ReadCase{"crlf_lines", "[s]\r\nkey = v\r\n", "s", "key", "v"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[s]\nkey = v\n", "s", "key", "v"},
        ReadCase{"utf8_value", "[s]\nname = Galego \xC3\xB1\n", "s", "name", "Galego \xC3\xB1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    // Also used as the test name. message_part may sit anywhere in the message, so a row fixes
    // just the words it names.
    const char* name;
    const char* text;
    const char* message_part;
};

class IniParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(IniParseErrors, Rejected) {
    const ErrorCase& c = GetParam();
    try {
        Ini::parse(c.text, "config.ini");
        FAIL() << "parsed";
    } catch (const IniError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniParseErrors,
    ::testing::Values(ErrorCase{"key_before_section", "key = v\n[s]\n", "config.ini, line 1: no section header"},
                      ErrorCase{"duplicate_section", "[s]\na = 1\n[t]\n[s]\n", "line 4: section 's' already exists"},
                      ErrorCase{"duplicate_key", "[s]\na = 1\nA = 2\n", "line 3: key 'a' already exists"},
                      ErrorCase{"line_without_delimiter", "[s]\njust words\n", "line 2: not a section, key"},
                      ErrorCase{"key_without_name", "[s]\n= v\n", "key without a name"},
                      ErrorCase{"malformed_header", "[s\nkey = v\n", "malformed section header"},
                      ErrorCase{"header_with_trailing_text", "[s] x\n", "malformed section header"},
                      ErrorCase{"invalid_utf8", "[s]\nkey = \xC3\x28\n", "not valid UTF-8"},
                      ErrorCase{"overlong_utf8", "[s]\nkey = \xC0\xAF\n", "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ini, SameKeyInDifferentSectionsIsFine) {
    Ini ini = Ini::parse("[a]\nk = 1\n[b]\nk = 2\n");
    EXPECT_EQ(ini.get("a", "k"), "1");
    EXPECT_EQ(ini.get("b", "k"), "2");
}

TEST(Ini, SectionNamesAreCaseSensitive) {
    Ini ini = Ini::parse("[Backend]\nk = 1\n[backend]\nk = 2\n");
    EXPECT_EQ(ini.get("Backend", "k"), "1");
    EXPECT_EQ(ini.get("backend", "k"), "2");
}

// A bad template fails only the reader of that key, not the whole file.
TEST(Ini, BadSubstitutionFailsOnRead) {
    // Parsing must accept four broken templates: a percent sign followed by a blank, an unknown
    // name, a key that refers to itself, and a reference without its closing parenthesis.
    Ini ini = Ini::parse("[s]\nok = fine\nlone = 100% sure\nmissing = %(nope)s\nloop = %(loop)s\nopen = %(x\n");
    EXPECT_EQ(ini.get("s", "ok"), "fine");
    for (const char* key : {"lone", "missing", "loop", "open"}) EXPECT_THROW(ini.get("s", key), IniError) << key;
    // raw skips substitution, so a value that get refuses can still be read as written.
    EXPECT_EQ(ini.raw("s", "lone"), "100% sure");
}

TEST(Ini, MergeLaysFileOverDefaultsKeyByKey) {
    Ini ini;
    ini.set("backend", "timeout", "15");
    ini.set("backend", "verify_ssl", "true");
    // timeout goes from 15 to 30, verify_ssl keeps its default because the file does not mention
    // it, and the new section extra is added.
    ini.merge(Ini::parse("[backend]\ntimeout = 30\n[extra]\nk = v\n"));
    EXPECT_EQ(ini.get_int("backend", "timeout"), 30);
    EXPECT_TRUE(ini.get_bool("backend", "verify_ssl"));
    EXPECT_EQ(ini.get("extra", "k"), "v");
    EXPECT_THROW(ini.get("backend", "nope"), IniError);
    EXPECT_THROW(ini.get("nope", "timeout"), IniError);
}

TEST(Ini, Booleans) {
    for (const char* yes : {"1", "yes", "true", "on", "YES", "True", "oN"}) EXPECT_EQ(parse_bool(yes), true) << yes;
    for (const char* no : {"0", "no", "false", "off", "NO", "False", "OFF"}) EXPECT_EQ(parse_bool(no), false) << no;
    // The whole word has to match, so "truee" and the empty text are no booleans. parse_bool
    // answers nullopt for them, which get_bool turns into an IniError.
    for (const char* bad : {"", "2", "y", "enabled", "truee"}) EXPECT_EQ(parse_bool(bad), std::nullopt) << bad;
    Ini ini = Ini::parse("[s]\nb = maybe\n");
    EXPECT_THROW(ini.get_bool("s", "b"), IniError);
}

TEST(Ini, WholeNumbers) {
    Ini ini = Ini::parse("[s]\na = 42\nb = -3\nc = +7\nd = soon\ne = 4.5\nf =\ng = 99999999999999999999\n");
    EXPECT_EQ(ini.get_int("s", "a"), 42);
    EXPECT_EQ(ini.get_int("s", "b"), -3);
    EXPECT_EQ(ini.get_int("s", "c"), 7);
    // Fractions, an empty value and a number too large for 64 bits raise an error instead of being
    // cut short, read as zero or clamped.
    for (const char* key : {"d", "e", "f", "g"}) EXPECT_THROW(ini.get_int("s", key), IniError) << key;
}

}  // namespace
}  // namespace ovrin::shell::ini
