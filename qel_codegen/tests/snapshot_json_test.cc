/*
 * Tests the streaming reader that turns JSON text into an ExchangeScheduleSnapshot, or into a
 * message with a line and a column. Inputs come from committed files, literal texts, truncated and
 * randomly damaged texts, and byte sources that fail or produce their text as it is read. Columns
 * count the bytes consumed on the current line, so the expected numbers show exactly how far the
 * reader went before it gave up. Many tests feed the same text in chunks of different sizes, since
 * results must not depend on where a chunk ends. Keys are also read through JsonTokenizer directly
 * and compared with WholeKeyReader, a plain version that holds the whole key in memory.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_codegen/exchange/json_tokenizer.h"
#include "qel_codegen/exchange/snapshot_json.h"
#include "qel_support/utf8.h"
#include "test_support/dice.h"

namespace qel_codegen::exchange {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// error type. Failed comparisons then print the debug form instead of raw bytes.
void PrintTo(const SnapshotJsonError& error, std::ostream* out) { *out << debug(error); }
}  // namespace qel_codegen::exchange

namespace {

namespace fs = std::filesystem;
using qel_codegen::exchange::ExchangeItemWidth;
using qel_codegen::exchange::ExchangeScheduleDestination;
using qel_codegen::exchange::ExchangeScheduleProblem;
using qel_codegen::exchange::ExchangeScheduleSnapshot;
using qel_codegen::exchange::ExchangeScheduleTransfer;
using qel_codegen::exchange::JsonTokenizer;
using qel_codegen::exchange::read_snapshot;
using qel_codegen::exchange::read_snapshot_from_fd;
using qel_codegen::exchange::read_snapshot_from_text;
using qel_codegen::exchange::SnapshotByteSource;
using qel_codegen::exchange::SnapshotJsonError;
using qel_codegen::exchange::TextByteSource;

const fs::path kCases = fs::path(QEL_SOURCE_DIR) / "kestrun/tests/acceptance/snapshot-json";

// Binary mode keeps carriage returns and line feeds as they are in the file. A file that cannot be
// opened reads as empty, which matches no outcome, because outcome returns at least a digit and a
// line feed.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the tool prints for a reading: its exit status on the first line,
// then "Error: " and the error's debug form.
std::string outcome(const std::expected<ExchangeScheduleSnapshot, SnapshotJsonError>& result) {
  // The contents of the snapshot are left out, so equal outcomes of two successful readings do not
  // show that the snapshots are equal.
  if (result) return "0\n";
  return "1\nError: " + debug(result.error()) + "\n";
}

// The one-line snapshot of the examples: schema 1, two tiles, phase 7 with
// one Word32 transfer of 4 words from tile 0 at 64 to tile 1 at 128.
const std::string kObjectForm =
    R"({"schema_version":1,"tile_count":2,"phases":[{"phase":7,"transfers":[{"source":0,)"
    R"("source_addresses":[64],"destinations":[{"tile":1,"address":128}],"words":4,"width":"Word32"}]}]})";

// Filled in by hand rather than read from text, so that a reading is compared with values that did
// not pass through the reader.
ExchangeScheduleSnapshot example_snapshot() {
  ExchangeScheduleTransfer transfer;
  transfer.source = 0;
  transfer.source_addresses = {64};
  transfer.destinations = {ExchangeScheduleDestination{1, 128}};
  transfer.words = 4;
  transfer.width = ExchangeItemWidth::Word32;
  ExchangeScheduleProblem problem;
  problem.phase = 7;
  problem.transfers = {transfer};
  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.tile_count = 2;
  snapshot.phases = {problem};
  return snapshot;
}

// Every committed case, read from its file as the tool reads it, and again
// in chunks of 1 and 7 bytes so that no result depends on where chunks end.
TEST(SnapshotJson, CommittedCasesGiveTheirExpectedOutput) {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(kCases / "cases")) {
    if (entry.path().extension() == ".json") cases.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the cases run in the same order each
  // time.
  std::sort(cases.begin(), cases.end());
  // Without this, an empty or misplaced case directory would let the test pass without reading
  // anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& path : cases) {
    const std::string name = path.stem().string();
    const std::string expected = read_file(kCases / "cases" / (name + ".expected"));
    const fs::path alternate_path = kCases / "alternates" / (name + ".alt");
    // Without an alternate file this is an empty string, which no outcome equals, so the expected
    // text is then the one accepted answer.
    const std::string alternate = fs::exists(alternate_path) ? read_file(alternate_path) : "";

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    const std::string got = outcome(read_snapshot_from_fd(fd));
    ::close(fd);
    EXPECT_TRUE(got == expected || got == alternate)
        << name << "\n  expected: " << expected << "  got:      " << got;

    const std::string text = read_file(path);
    // Compared with the first reading and not with the expected file, so that a case which matched
    // its alternate must give that same alternate in small chunks too.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}}) {
      TextByteSource source(text, chunk);
      EXPECT_EQ(outcome(read_snapshot(source)), got) << name << " in chunks of " << chunk;
    }
  }
}

TEST(SnapshotJson, ArrayAndObjectFormsReadTheSameSnapshot) {
  // The array form gives the fields by position: schema version, tile count and phases, then phase
  // and transfers, and so on down. The two forms can be mixed at different levels, as when a
  // transfer in array form holds a destination in object form.
  const std::string forms[] = {
      kObjectForm,
      R"([1, 2, [[7, [[0, [64], [[1, 128]], 4, "Word32"]]]]])",
      // Keys in other orders, unknown keys of any kind, forms mixed, the
      // width as an object, and white space of every kind.
      " \r\n\t{\"phases\":[[7,[{\"width\":{\"Word32\":null},\"words\":4,\"x\":[{},[[]],\"\\u0041\"]"
      ","
      "\"destinations\":[{\"address\":128,\"tile\":1,\"\":null}],\"source_addresses\":[64],"
      "\"source\":0}]]],\"n\":-1.5e-3,\"tile_count\":2,\"schema_version\":1}\n\r\n ",
      R"({"schema_version":1,"tile_count":2,"phases":[{"transfers":[[0,[64],[{"tile":1,"address":128}],4,{"Word32":null}]],"phase":7}]})",
  };
  for (const auto& text : forms) {
    const auto result = read_snapshot_from_text(text);
    ASSERT_TRUE(result) << text << "\n" << debug(result.error());
    EXPECT_EQ(*result, example_snapshot()) << text;
  }
}

TEST(SnapshotJson, ValuesOfEveryFieldAreKept) {
  const auto result = read_snapshot_from_text(
      R"({"schema_version":4294967295,"tile_count":65535,"phases":[)"
      R"({"phase":0,"transfers":[]},)"
      R"({"phase":4294967295,"transfers":[{"source":65535,"source_addresses":[0,4294967295,8],)"
      R"("destinations":[{"tile":3,"address":4294967295},[65535,0]],"words":4294967295,"width":"Paired64"},)"
      R"([1,[],[],0,{"Paired64":null}]]}]})");
  // The text puts fields at the ends of their ranges: 4294967295 is the largest 32-bit value and
  // 65535 the largest 16-bit one. It also has source 65535 with a tile count of 65535, a transfer
  // without sources or destinations and a word count of 0. The reader accepts these, so it checks
  // types and not whether the snapshot makes sense.
  ASSERT_TRUE(result) << debug(result.error());
  EXPECT_EQ(result->schema_version, 4294967295u);
  EXPECT_EQ(result->tile_count, 65535);
  ASSERT_EQ(result->phases.size(), 2u);
  EXPECT_EQ(result->phases[0].phase, 0u);
  EXPECT_TRUE(result->phases[0].transfers.empty());
  const auto& problem = result->phases[1];
  EXPECT_EQ(problem.phase, 4294967295u);
  ASSERT_EQ(problem.transfers.size(), 2u);
  const auto& first = problem.transfers[0];
  EXPECT_EQ(first.source, 65535);
  EXPECT_EQ(first.source_addresses, (std::vector<std::uint32_t>{0, 4294967295u, 8}));
  EXPECT_EQ(first.destinations,
            (std::vector<ExchangeScheduleDestination>{{3, 4294967295u}, {65535, 0}}));
  EXPECT_EQ(first.words, 4294967295u);
  EXPECT_EQ(first.width, ExchangeItemWidth::Paired64);
  const auto& second = problem.transfers[1];
  EXPECT_EQ(second.source, 1);
  EXPECT_TRUE(second.source_addresses.empty());
  EXPECT_TRUE(second.destinations.empty());
  EXPECT_EQ(second.words, 0u);
  EXPECT_EQ(second.width, ExchangeItemWidth::Paired64);
}

// A text with the error it must give. Lines count from 1, and the column is the number of bytes
// consumed on that line, so it is 0 when nothing on the line has been read.
struct ErrorCase {
  std::string text;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

// Returns void because ASSERT_FALSE leaves the enclosing function with a plain return. A text that
// is unexpectedly accepted therefore ends this list, but not the test that called it.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    const auto result = read_snapshot_from_text(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), (SnapshotJsonError{c.message, c.line, c.column}))
        << c.text << "\n  got: " << debug(result.error());
  }
}

// An error after reading `read`: on its last line, at its last byte.
SnapshotJsonError error_after(std::string message, std::string_view read) {
  const auto last_line_feed = read.rfind('\n');
  const std::uint64_t line =
      1 + static_cast<std::uint64_t>(std::count(read.begin(), read.end(), '\n'));
  const std::uint64_t column =
      last_line_feed == std::string_view::npos ? read.size() : read.size() - last_line_feed - 1;
  return SnapshotJsonError{std::move(message), line, column};
}

// A snapshot object whose transfer is `transfer` (fields after "source":0,).
std::string with_transfer(const std::string& rest) {
  return R"({"schema_version":1,"tile_count":2,"phases":[{"phase":7,"transfers":[{"source":0,)" +
         rest + "}]}]}";
}

TEST(SnapshotJson, SyntaxMessagesWithTheirPositions) {
  // An unexpected byte is consumed before it is reported, so the column is its own position: in
  // "[1 2]" the 2 is byte 4. At the end of input the column is that of the last byte there was.
  // The message names what was still open: "[1" lacks the rest of a list, while "[1," has promised
  // another value. After a comma in an object the message also speaks of a value, although a key
  // would come next.
  expect_errors({
      {"", "EOF while parsing a value", 1, 0},
      {"  \n\n ", "EOF while parsing a value", 3, 1},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"schema_version\":1,", "EOF while parsing a value", 1, 20},
      {"{\"schema_version\"", "EOF while parsing an object", 1, 17},
      {"{\"schema_version\":1", "EOF while parsing an object", 1, 19},
      {"{\"schema_version\":1,\"tile_count\":2,\"phases\":[[7,[", "EOF while parsing a list", 1,
       49},
      {"{\"sch", "EOF while parsing a string", 1, 5},
      {"{\"schema_version\" 1}", "expected `:`", 1, 19},
      {"{\"schema_version\":1 \"tile_count\":2}", "expected `,` or `}`", 1, 21},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"x\":tru}", "expected ident", 1, 9},
      {"{\"x\":nulL}", "expected ident", 1, 9},
      {"{\"x\":fals", "EOF while parsing a value", 1, 9},
      {"{\"x\":}", "expected value", 1, 6},
      {"{\"x\":[,]}", "expected value", 1, 7},
      {"{\"x\":@}", "expected value", 1, 6},
      {"{\"x\":\"a\\x\"}", "invalid escape", 1, 9},
      {"{\"x\":\"\\u12G4\"}", "invalid escape", 1, 11},
      {"{\"x\":\"\\u12", "EOF while parsing a string", 1, 10},
      {"{\"x\":01}", "invalid number", 1, 7},
      {"{\"x\":-}", "invalid number", 1, 7},
      {"{\"x\":-", "EOF while parsing a value", 1, 6},
      {"{\"x\":1.}", "invalid number", 1, 8},
      {"{\"x\":1.", "EOF while parsing a value", 1, 7},
      {"{\"x\":1e}", "invalid number", 1, 8},
      {"{\"x\":1e+", "EOF while parsing a value", 1, 8},
      {"{\"x\":.5}", "expected value", 1, 6},
      {"{5:1}", "key must be a string", 1, 2},
      {"{\"x\":{\"a\":1,}}", "trailing comma", 1, 13},
      {"{\"x\":{\"a\":1,", "EOF while parsing a value", 1, 12},
      {"{\"x\":[1,]}", "trailing comma", 1, 9},
      {"{\"x\":{\"a\" 1}}", "expected `:`", 1, 11},
      {"{\"x\":[1 2]}", "expected `,` or `]`", 1, 9},
      {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1,
       7},
      {"{\"a\tb\":1}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
      {"{\"schema_version\":1,\"tile_count\":2,\"phases\":[]}}", "trailing characters", 1, 48},
      {"{\"schema_version\":1,\"tile_count\":2,\"phases\":[]} {}", "trailing characters", 1, 49},
      {"[1,2,[]]\n\n  x", "trailing characters", 3, 3},
      {"[1,2,[],]", "trailing comma", 1, 9},
      {"[1,2,[],3]", "trailing characters", 1, 9},
      {"[1,2,[],", "EOF while parsing a list", 1, 8},
      // A carriage return is a byte of its line; only a line feed ends one.
      {"{\r\"x\":\r\r@", "expected value", 1, 9},
      {"{\n\"x\":\n\n  @", "expected value", 4, 3},
      {"{\r\n\"schema_version\":1,\r\n\"tile_count\":x", "expected value", 3, 14},
      // A byte order mark is no white space.
      {"\xef\xbb\xbf{}", "expected value", 1, 1},
      {"\v{}", "expected value", 1, 1},
  });
}

TEST(SnapshotJson, StringEscapesAndTheirErrors) {
  // Errors in an escape are reported at the byte that settles them: a lone low surrogate at its
  // last hex digit, byte 8 of the first text. Bad UTF-8 is reported at the closing quote instead,
  // because the string is judged as a whole: in the text with "a" and 0xFF the bad byte is byte 4
  // and the error is at 5.
  expect_errors({
      // Decoded strings (keys) need paired surrogates and valid UTF-8.
      {"{\"\\udc00\":1}", "lone leading surrogate in hex escape", 1, 8},
      {"{\"\\ud800\\u0041\":1}", "lone leading surrogate in hex escape", 1, 14},
      {"{\"\\ud800\\ud800\":1}", "lone leading surrogate in hex escape", 1, 14},
      {"{\"\\ud800\":1}", "unexpected end of hex escape", 1, 9},
      {"{\"\\ud800x\":1}", "unexpected end of hex escape", 1, 9},
      {"{\"\\ud800\\n\":1}", "unexpected end of hex escape", 1, 10},
      {"{\"\\ud800", "EOF while parsing a string", 1, 8},
      {"{\"\\ud800\\", "EOF while parsing a string", 1, 9},
      {"{\"a\xff\":1}", "invalid unicode code point", 1, 5},
      {"{\"\xc3\":1}", "invalid unicode code point", 1, 4},
      {"{\"\xed\xa0\x80\":1}", "invalid unicode code point", 1, 6},
      // A found string is decoded as well before it is described.
      {"{\"schema_version\":1,\"tile_count\":\"\xc3\xa9\xff\"}", "invalid unicode code point", 1,
       38},
      {"{\"schema_version\":1,\"tile_count\":\"\\u00e9\\ud83d\\ude00\"}",
       "invalid type: string \"\xc3\xa9\xf0\x9f\x98\x80\", expected u16", 1, 53},
      // Skipped values are checked only for escapes and control characters.
      {"{\"x\":\"\\ud800\",\"y\":\"\xff\",\"z\":\"\\q\"}", "invalid escape", 1, 29},
  });
  // Escaped field names and widths are matched after decoding.
  const auto escaped = read_snapshot_from_text(
      R"({"\u0073chema_version":1,"tile_\u0063ount":2,"phases":[],"\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\":0})");
  // The long last key uses each two-character escape as well as a surrogate pair, and is then
  // skipped because it names no field.
  ASSERT_TRUE(escaped) << debug(escaped.error());
  EXPECT_EQ(escaped->tile_count, 2);
}

TEST(SnapshotJson, FieldRulesOfTheObjectAndArrayForms) {
  // Missing fields are noticed at the closing brace, and the first absent one in field order is
  // named, even if others are absent too. A duplicate is noticed at the closing quote of the
  // second key, before its colon: in the text with "@" that byte is never reached. An array that
  // is too short gives its length at the closing bracket. Once an array has its last field, a
  // further element is trailing characters, with or without a comma before it, while a comma
  // followed by the bracket is a trailing comma.
  expect_errors({
      {R"({"tile_count":2,"phases":[]})", "missing field `schema_version`", 1, 28},
      {R"({"schema_version":1,"phases":[]})", "missing field `tile_count`", 1, 32},
      {R"({"phases":[],"x":1})", "missing field `schema_version`", 1, 19},
      {"{}", "missing field `schema_version`", 1, 2},
      {R"({"phases":[{"phase":1}]})", "missing field `transfers`", 1, 22},
      {with_transfer(
           R"("source_addresses":[64],"destinations":[{"address":1}],"words":4,"width":"Word32")"),
       "missing field `tile`", 1, 134},
      {R"({"schema_version":1,"schema_version":2})", "duplicate field `schema_version`", 1, 36},
      {"{\"schema_version\":1,\n\"schema_version\"\n:@", "duplicate field `schema_version`", 2, 16},
      // A value's own error comes before a later duplicate or absence.
      {R"({"schema_version":true,"schema_version":1})",
       "invalid type: boolean `true`, expected u32", 1, 22},
      {"[]", "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements", 1, 2},
      {"[1, 2]", "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements", 1,
       6},
      {"[1,2,[[]]]", "invalid length 0, expected struct ExchangeScheduleProblem with 2 elements", 1,
       8},
      {"[1,2,[[7,[[0,[64],[[1,128]],4]]]]]",
       "invalid length 4, expected struct ExchangeScheduleTransfer with 5 elements", 1, 30},
      {"[1,2,[[7,[[0,[64],[[1]],4,\"Word32\"]]]]]",
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements", 1, 22},
      {"[1,2,[[7,[[0,[64],[[1,2,3]],4,\"Word32\"]]]]]", "trailing characters", 1, 25},
      {"[1,2,[[7,[[0,[64],[[1,2,]],4,\"Word32\"]]]]]", "trailing comma", 1, 25},
      {"[1,2,[[7,[[0,[64],[[1,2 3]],4,\"Word32\"]]]]]", "trailing characters", 1, 25},
  });
}

// Each field and list element names the type it expected; the width is the
// one field that is described by its syntax only.
TEST(SnapshotJson, NullInEveryFieldNamesThatFieldsType) {
  struct Case {
    std::string field;
    std::string replacement;
    std::string message;
    std::uint64_t column;
  };
  // The column is that of the last letter of null, since the word is read whole before its type is
  // judged: 18 bytes come before the first one, so it ends at 22. The width fails on the first
  // letter, at 166, because its syntax is checked before a value is read. Where a list is replaced
  // by null, the added "x":[ takes over the rest of the old list, so the text stays well formed.
  const Case cases[] = {
      {R"("schema_version":1)", R"("schema_version":null)", "invalid type: null, expected u32", 22},
      {R"("tile_count":2)", R"("tile_count":null)", "invalid type: null, expected u16", 37},
      {R"("phases":[)", R"("phases":null,"x":[)", "invalid type: null, expected a sequence", 48},
      {R"("phases":[)", R"("phases":[null,)",
       "invalid type: null, expected struct ExchangeScheduleProblem", 49},
      {R"("phase":7)", R"("phase":null)", "invalid type: null, expected u32", 58},
      {R"("transfers":[)", R"("transfers":null,"x":[)", "invalid type: null, expected a sequence",
       72},
      {R"("transfers":[)", R"("transfers":[null,)",
       "invalid type: null, expected struct ExchangeScheduleTransfer", 73},
      {R"("source":0)", R"("source":null)", "invalid type: null, expected u16", 83},
      {R"("source_addresses":[64])", R"("source_addresses":null)",
       "invalid type: null, expected a sequence", 104},
      {R"("source_addresses":[64])", R"("source_addresses":[null])",
       "invalid type: null, expected u32", 105},
      {R"("destinations":[)", R"("destinations":null,"x":[)",
       "invalid type: null, expected a sequence", 124},
      {R"("destinations":[)", R"("destinations":[null,)",
       "invalid type: null, expected struct ExchangeScheduleDestination", 125},
      {R"("tile":1)", R"("tile":null)", "invalid type: null, expected u16", 133},
      {R"("address":128)", R"("address":null)", "invalid type: null, expected u32", 145},
      {R"("words":4)", R"("words":null)", "invalid type: null, expected u32", 159},
      {R"("width":"Word32")", R"("width":null)", "expected value", 166},
  };
  std::vector<ErrorCase> errors;
  for (const auto& c : cases) {
    std::string text = kObjectForm;
    const auto at = text.find(c.field);
    // A field text that is not in the example would otherwise make replace throw for a position
    // past the end.
    ASSERT_NE(at, std::string::npos) << c.field;
    text.replace(at, c.field.size(), c.replacement);
    errors.push_back({text, c.message, 1, c.column});
  }
  expect_errors(errors);
}

// Cutting a snapshot anywhere before its end leaves an end-of-input error at
// exactly that point, whatever token the cut falls into, and wherever the
// chunks of the stream end.
TEST(SnapshotJson, EveryPrefixOfASnapshotEndsInAnEndOfInputError) {
  const std::string texts[] = {
      kObjectForm,
      " \r\n\t{\"phases\":[[7,[{\"width\":{\"Word32\":null},\"words\":4,\"x\":[{},[[]],\"\\u0041\","
      "-1.5e-3,true,false,null],\r\n\"destinations\":[{\"address\":128,\"tile\":1,\"\":null}],"
      "\"source_addresses\":[64],\"source\":0},[0,[64],[[1,128]],4,\"Paired64\"]]]],\"n\":-1.5e+3,"
      "\"tile_count\":2,\"\\ud83d\\ude00\":\"\\u00e9\",\"schema_version\":1}",
  };
  for (const auto& text : texts) {
    // The whole text must be readable, or the prefixes would show nothing about being cut short.
    ASSERT_TRUE(read_snapshot_from_text(text)) << text;
    // Both texts end with the brace that closes the snapshot, so even the longest prefix is
    // incomplete.
    for (std::size_t size = 0; size < text.size(); ++size) {
      const std::string prefix = text.substr(0, size);
      for (const std::size_t chunk : {std::size_t{0}, std::size_t{3}}) {
        TextByteSource source(prefix, chunk);
        const auto result = read_snapshot(source);
        ASSERT_FALSE(result) << prefix;
        EXPECT_TRUE(result.error().message.starts_with("EOF while parsing"))
            << prefix << "\n  got: " << debug(result.error());
        EXPECT_EQ(result.error(), error_after(result.error().message, prefix))
            << prefix << "\n  got: " << debug(result.error());
      }
    }
  }
}

TEST(SnapshotJson, SkippedKeysMayRepeat) {
  const auto result = read_snapshot_from_text(
      R"({"x":1,"x":[2],"schema_version":1,"x":{},"tile_count":2,"phases":[]})");
  // Repeating is an error for the fields of the snapshot but not for keys that are skipped, whose
  // values may even differ in type.
  ASSERT_TRUE(result) << debug(result.error());
  EXPECT_EQ(result->schema_version, 1u);
}

// The largest finite double, and the least integer that rounds to infinity:
// half a unit in the last place above it, a tie that rounds to the even
// neighbour, which is infinity.
const std::string kLargestDouble =
    "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327"
    "66"
    "8781715404589535143824642343213268894641827684675467035375169860499105765512820762454900903893"
    "28"
    "9440758685084551339423045832369032229481658085593321233482747978262041447231687381771809192998"
    "81"
    "250404026184124858368";
const std::string kLeastInfinite =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775"
    "87"
    "2070963302864166928879109465555478519404026306574886715058206819089020007083836762738548458177"
    "11"
    "5317644757302700698555713669596228429148198608349364752927190741684443655107043427115596995080"
    "93"
    "042880177904174497792";
// The tie ends in 2, so putting 1 there gives the integer just below it, the largest one that
// still rounds to a finite double. It has 309 digits, a length that the columns further down rely
// on.
const std::string kLargestFinite = kLeastInfinite.substr(0, kLeastInfinite.size() - 1) + "1";

TEST(SnapshotJson, IntegerAndFoundValueTexts) {
  const auto at_tile_count = [](const std::string& value) {
    return "{\"schema_version\":1,\"tile_count\":" + value + ",\"phases\":[]}";
  };
  // The error is after the byte that ended the number: 33 + its length + 1.
  const auto column = [](const std::string& value) { return 33 + value.size() + 1; };
  struct Case {
    std::string value;
    std::string message;
  };
  // An integer is quoted with the digits it was written with, however long it is. A number with a
  // fraction or an exponent is converted first and printed as the double it became, so 2.5e-3
  // appears as 0.0025 and 1E2 as 100. Too small is not an error: 1e-400 becomes 0. Too large is
  // one, and it is judged by the value and not the exponent alone: 0.001e312 is 1e309, past the
  // largest double, while a zero with a huge exponent stays 0.
  const Case cases[] = {
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u16"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u16"},
      {"-99999999999999999999999",
       "invalid value: integer `-99999999999999999999999`, expected u16"},
      // Past 64 bits an integer is still a value while a double holds it.
      {kLargestDouble, "invalid value: integer `" + kLargestDouble + "`, expected u16"},
      {kLargestFinite, "invalid value: integer `" + kLargestFinite + "`, expected u16"},
      {"-" + kLargestFinite, "invalid value: integer `-" + kLargestFinite + "`, expected u16"},
      {kLeastInfinite, "number out of range"},
      {"-" + kLeastInfinite, "number out of range"},
      {"1" + std::string(399, '0'), "number out of range"},
      {"1.0", "invalid type: floating point `1`, expected u16"},
      {"2.5e-3", "invalid type: floating point `0.0025`, expected u16"},
      {"1E2", "invalid type: floating point `100`, expected u16"},
      {"-0.0", "invalid type: floating point `-0`, expected u16"},
      {"1e-400", "invalid type: floating point `0`, expected u16"},
      {"0e999999999999999999", "invalid type: floating point `0`, expected u16"},
      {"1e21", "invalid type: floating point `1000000000000000000000`, expected u16"},
      {"0.1", "invalid type: floating point `0.1`, expected u16"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"1e99999999999999999999", "number out of range"},
      {"0.001e312", "number out of range"},
  };
  for (const auto& c : cases) {
    const auto result = read_snapshot_from_text(at_tile_count(c.value));
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error(), (SnapshotJsonError{c.message, 1, column(c.value)}))
        << c.value << ": " << debug(result.error());
  }
  // In range, -0 included.
  for (const std::string value : {"0", "-0", "65535"}) {
    const auto result = read_snapshot_from_text(at_tile_count(value));
    ASSERT_TRUE(result) << value << ": " << debug(result.error());
  }

  // The column depends on how the value ends. Words and strings end with their own last byte, so
  // false after 18 bytes gives 23. Lists and objects are refused at the opening bracket, here byte
  // 19, without a look inside. A number ends only when the next byte has been read: -7 after 45
  // bytes is reported at 48, the bracket after it. At the end of input there is no such byte, so
  // 1e999 gives its own length, 5.
  expect_errors({
      {R"({"schema_version":null})", "invalid type: null, expected u32", 1, 22},
      {R"({"schema_version":false})", "invalid type: boolean `false`, expected u32", 1, 23},
      {R"({"schema_version":"7\"\\\n\u0000"})",
       "invalid type: string \"7\\\"\\\\\\n\\0\", expected u32", 1, 33},
      {R"({"schema_version":[1]})", "invalid type: sequence, expected u32", 1, 19},
      {R"({"schema_version":{}})", "invalid type: map, expected u32", 1, 19},
      {R"({"schema_version":1,"tile_count":2,"phases":{}})",
       "invalid type: map, expected a sequence", 1, 45},
      {R"({"schema_version":1,"tile_count":2,"phases":"x"})",
       "invalid type: string \"x\", expected a sequence", 1, 47},
      {R"({"schema_version":1,"tile_count":2,"phases":[true]})",
       "invalid type: boolean `true`, expected struct ExchangeScheduleProblem", 1, 49},
      {R"({"schema_version":1,"tile_count":2,"phases":[-7]})",
       "invalid type: integer `-7`, expected struct ExchangeScheduleProblem", 1, 48},
      {"null", "invalid type: null, expected struct ExchangeScheduleSnapshot", 1, 4},
      {"1e999", "number out of range", 1, 5},
      {"1" + std::string(399, '0'), "number out of range", 1, 400},
      {R"({"schema_version":1,"tile_count":2,"phases":[)" + kLeastInfinite + "]}",
       "number out of range", 1, 45 + 309 + 1},
      {R"({"schema_version":1,"tile_count":2,"phases":[)" + kLargestFinite + "]}",
       "invalid type: integer `" + kLargestFinite + "`, expected struct ExchangeScheduleProblem", 1,
       45 + 309 + 1},
      {with_transfer(R"("source_addresses":[64],"destinations":[],"words":)" +
                     std::string(400, '9') + R"(,"width":"Word32")"),
       "number out of range", 1, 131 + 400 + 1},
      {"@", "expected value", 1, 1},
      {with_transfer(R"("source_addresses":[64],"destinations":[7],"words":4,"width":"Word32")"),
       "invalid type: integer `7`, expected struct ExchangeScheduleDestination", 1, 123},
  });
}

TEST(SnapshotJson, WidthForms) {
  // The texts passed in are complete JSON values, quotes included, so that strings, objects and
  // wrong types fit into the same place.
  const auto width = [](const std::string& value) {
    return with_transfer(R"("source_addresses":[64],"destinations":[],"words":4,"width":)" + value);
  };
  // Columns count from the width value, which starts at column 142.
  const auto at = [](std::size_t offset) { return 141 + offset; };
  // The object form holds exactly one key, a width name, with null as its value. The key is judged
  // at its closing quote, so {"word32" fails at offset 9. After the null just a closing brace may
  // follow: a second key fails at its first byte, offset 16, and a comma followed by the brace is
  // called a trailing comma. A width that is neither a string nor an object fails at its first
  // byte, without a description of its type.
  expect_errors({
      {width(R"("Word64")"), "unknown variant `Word64`, expected `Word32` or `Paired64`", 1, at(8)},
      {width(R"("")"), "unknown variant ``, expected `Word32` or `Paired64`", 1, at(2)},
      {width(R"("Paired64 ")"), "unknown variant `Paired64 `, expected `Word32` or `Paired64`", 1,
       at(11)},
      {width(R"({"word32":null})"), "unknown variant `word32`, expected `Word32` or `Paired64`", 1,
       at(9)},
      {width(R"(1)"), "expected value", 1, at(1)},
      {width(R"(null)"), "expected value", 1, at(1)},
      {width(R"([])"), "expected value", 1, at(1)},
      {width(R"({})"), "expected value", 1, at(2)},
      {width(R"({"Word32":null,"Paired64":null})"), "expected value", 1, at(16)},
      {width(R"({"Word32":null,})"), "trailing comma", 1, at(16)},
      {width(R"({"Word32":null "x":1})"), "expected value", 1, at(16)},
      {width(R"({"Word32":1})"), "invalid type: integer `1`, expected unit", 1, at(12)},
      {width(R"({"Word32":{}})"), "invalid type: map, expected unit", 1, at(11)},
      {width(R"({"Word32":"x"})"), "invalid type: string \"x\", expected unit", 1, at(13)},
      {width(R"({"Word32":})"), "expected value", 1, at(11)},
      {width(R"({"Word32" null})"), "expected `:`", 1, at(11)},
      {width(R"({5:null})"), "key must be a string", 1, at(2)},
  });
  // The stream ending inside the width object.
  const std::string open =
      with_transfer(R"("source_addresses":[64],"destinations":[],"words":4,"width":)");
  // with_transfer closes what it opened with the five bytes }]}]}. Dropping them leaves a text
  // that stops right after the colon of the width.
  const std::string prefix = open.substr(0, open.size() - 5);
  expect_errors({
      {prefix + "{", "EOF while parsing a value", 1, at(1)},
      {prefix + "{\"Paired64\"", "EOF while parsing an object", 1, at(11)},
      {prefix + "{\"Word32\":", "EOF while parsing a value", 1, at(10)},
      {prefix + "{\"Word32\":nu", "EOF while parsing a value", 1, at(12)},
      {prefix + "{\"Word32\":null", "EOF while parsing an object", 1, at(14)},
      {prefix + "{\"Word32\":null,", "EOF while parsing a value", 1, at(15)},
      {prefix + "\"Word", "EOF while parsing a string", 1, at(5)},
  });
  for (const auto& [text, expected] : std::vector<std::pair<std::string, ExchangeItemWidth>>{
           {R"("Word32")", ExchangeItemWidth::Word32},
           {R"("Paired64")", ExchangeItemWidth::Paired64},
           {R"({"Paired64":null})", ExchangeItemWidth::Paired64},
           {"{ \"Word32\"\n:\tnull }", ExchangeItemWidth::Word32},
           {R"("\u0050aired64")", ExchangeItemWidth::Paired64},
       }) {
    const auto result = read_snapshot_from_text(width(text));
    ASSERT_TRUE(result) << text << ": " << debug(result.error());
    EXPECT_EQ(result->phases[0].transfers[0].width, expected) << text;
  }
}

TEST(SnapshotJson, NestingLimit) {
  // The snapshot object is one level; 127 more inside it are accepted.
  const auto nested = [](std::size_t depth) {
    return R"({"schema_version":1,"tile_count":2,"phases":[],"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // With the snapshot object itself, 127 brackets make 128 open levels, the most that are
  // accepted.
  EXPECT_TRUE(read_snapshot_from_text(nested(127)));
  const auto deep = read_snapshot_from_text(nested(128));
  ASSERT_FALSE(deep);
  // The 51 bytes before the brackets end with the colon of "x". The 128th bracket is the 129th
  // level and is refused as it is opened, so the closing brackets are not reached.
  EXPECT_EQ(deep.error(), (SnapshotJsonError{"recursion limit exceeded", 1, 51 + 128}));
  // Objects count as well, and a stream that never closes them stops at the
  // limit rather than running out.
  std::string objects = "{";
  // Each round adds 5 bytes and one level. The outer brace is level 1, so the 128th round opens
  // level 129, and its brace is byte 1 + 128 * 5 = 641.
  for (int i = 0; i < 200; ++i) objects += "\"a\":{";
  const auto open = read_snapshot_from_text(objects);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), (SnapshotJsonError{"recursion limit exceeded", 1, 1 + 128 * 5}));
}

TEST(SnapshotJson, ErrorTexts) {
  const SnapshotJsonError at_line{"trailing characters", 1, 49};
  EXPECT_EQ(display(at_line), "trailing characters at line 1 column 49");
  EXPECT_EQ(debug(at_line), "Error(\"trailing characters\", line: 1, column: 49)");
  const SnapshotJsonError io{"Is a directory (os error 21)", 0, 0};
  EXPECT_EQ(display(io), "Is a directory (os error 21)");
  EXPECT_EQ(debug(io), "Error(\"Is a directory (os error 21)\", line: 0, column: 0)");
  // The message is escaped once more in the debug form; combining marks and
  // invisible characters are spelled out, other non-ASCII text is not.
  const SnapshotJsonError text{"invalid type: string \"a\\n\", expected u16 \xc3\xa9\xcc\x81\x7f\t",
                               2, 0};
  EXPECT_EQ(
      debug(text),
      "Error(\"invalid type: string \\\"a\\\\n\\\", expected u16 \xc3\xa9\\u{301}\\u{7f}\\t\", "
      "line: 2, column: 0)");
}

TEST(SnapshotJson, FailedReadOfTheStream) {
  // A directory can be opened for reading, but reading from it fails with EISDIR, error 21 on
  // Linux. That gives a real read error without any special device or timing.
  const int fd = ::open(QEL_SOURCE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto result = read_snapshot_from_fd(fd);
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (SnapshotJsonError{"Is a directory (os error 21)", 0, 0}));

  // A failure after some text wins over what that text alone would give.
  class FailingSource final : public qel_codegen::exchange::SnapshotByteSource {
   public:
    // The first call hands over a complete snapshot of 47 bytes, for which the buffer must have
    // room, and later calls fail. A reader has to go on past the last brace to see whether
    // anything follows it, and that is where it meets the failure.
    std::expected<std::size_t, int> read(std::span<char> buffer) override {
      if (calls_++ > 0) return std::unexpected(EIO);
      const std::string_view text = R"({"schema_version":1,"tile_count":2,"phases":[]})";
      std::copy(text.begin(), text.end(), buffer.begin());
      return text.size();
    }

   private:
    int calls_ = 0;
  };
  FailingSource failing;
  const auto late = read_snapshot(failing);
  ASSERT_FALSE(late);
  // A failed read has no position, although 47 bytes of good text had been consumed by then.
  EXPECT_EQ(late.error(), (SnapshotJsonError{"Input/output error (os error 5)", 0, 0}));
}

TEST(SnapshotJson, PositionsPastChunkBoundaries) {
  // Errors on later chunks and lines: the line count and column carry over
  // from chunk to chunk.
  std::string text = "{\"pad\":\"" + std::string(20000, 'p') + "\",\n";
  text += std::string(9000, ' ') + "\n\n" + std::string(8190, ' ') + "\"tile_count\":70000}";
  const auto result = read_snapshot_from_text(text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (SnapshotJsonError{"invalid value: integer `70000`, expected u16", 4, 8190 + 19}));
}

// Random damage to a valid snapshot: every reading ends in a snapshot or an
// error with a message, and never depends on chunk boundaries.
TEST(SnapshotJson, DamagedInputGivesAnErrorOrASnapshot) {
  const std::string base =
      "{\"schema_version\":1,\"tile_count\":4,\"note\":{\"a\":[1.5e3,-2,true,null,\"\\u00e9\\n\"]},"
      "\"phases\":[{\"phase\":3,\"transfers\":[{\"source\":0,\"source_addresses\":[64,128],"
      "\"destinations\":[{\"tile\":1,\"address\":256},[2,512]],\"words\":4,\"width\":\"Word32\"},"
      "[2,[8],[{\"tile\":0,\"address\":16}],2,{\"Paired64\":null}]]},[4,[]]]}\n";
  // The undamaged text must be valid, since the damage is meant to start from a snapshot that can
  // be read.
  ASSERT_TRUE(read_snapshot_from_text(base));
  // The C++ standard fixes the output of this engine for a given seed, so the same rounds are
  // tried on each run.
  std::mt19937 random(12345);
  // Mostly bytes that mean something in JSON, so that a replacement often changes the structure.
  // The last two are not valid UTF-8 where they land between ASCII bytes.
  const std::string alphabet = "{}[],:\"\\-+.0123456789eEnulltrufas \n\t\xff\xc3";
  int snapshots = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 4);
    // A cut at position 0 leaves nothing, and the modulo by the size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      // The four kinds of damage are a replaced byte, a flipped bit, a cut, and a stretch of up to
      // 39 bytes that is doubled in place.
      switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text[at] = static_cast<char>(text[at] ^ (1 << (random() % 8)));
          break;
        case 2:
          text.resize(at);
          break;
        default: {
          const std::size_t length = std::min<std::size_t>(random() % 40, text.size() - at);
          // substr makes a copy first, so the text inserted does not change while the string it
          // came from grows.
          text.insert(at, text.substr(at, length));
        }
      }
    }
    const auto whole = read_snapshot_from_text(text);
    if (whole) {
      ++snapshots;
    } else {
      EXPECT_FALSE(whole.error().message.empty()) << text;
      EXPECT_GE(whole.error().line, 1u) << text;
    }
    TextByteSource source(text, 1 + random() % 16);
    // For an error this compares message, line and column. For a snapshot it compares just that
    // both readings succeeded.
    EXPECT_EQ(outcome(read_snapshot(source)), outcome(whole)) << text;
  }
  // Makes sure that some damage is harmless, so that the branch for readable text is taken at
  // least once.
  EXPECT_GT(snapshots, 0);
}

// The key reading stated directly, every key decoded whole and then compared
// with the names: the oracle for the streaming key path. Reads `text` from
// just after the key's opening quote; an error is its message and the bytes
// consumed, as `fail_consumed` counts them.
class WholeKeyReader {
 public:
  // Keeps a view and not a copy, so the text must outlive the reader.
  explicit WholeKeyReader(std::string_view text) : text_(text) {}

  // Without an error, index is the position of the name that matched, or the number of names if
  // none did. With an error, index keeps its 0 and means nothing. The number of bytes consumed is
  // filled in either way.
  struct Outcome {
    std::optional<std::string> error;
    std::size_t consumed = 0;
    std::size_t index = 0;
  };

  Outcome read(std::span<const std::string_view> names) {
    Outcome outcome;
    std::string_view key;
    if (!parse_string(key)) {
      outcome.error = error_;
    } else {
      outcome.index = names.size();
      // Compares sizes before bytes, so a key that merely begins with a name, as source_addresses
      // does with source, is not taken for it.
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        if (key.size() == name.size() && std::equal(name.begin(), name.end(), key.begin())) {
          outcome.index = i;
          break;
        }
      }
    }
    // On success this counts the closing quote; on failure it counts the byte that caused it,
    // unless the text ran out.
    outcome.consumed = pos_;
    return outcome;
  }

 private:
  // The cast keeps a byte such as 0xFF at 255, apart from the -1 that stands for the end. At the
  // end the position does not move, so the count of consumed bytes stays at the length of the
  // text.
  int next() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }
  // Returns false so that a caller can fail and return in one statement. The position is not
  // stored, because next has already moved it past the offending byte.
  bool fail_consumed(std::string message) {
    error_ = std::move(message);
    return false;
  }

  static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Picks the shortest encoding for the code point. U+00E9 takes two bytes: 0xE9 >> 6 is 3, giving
  // 0xC3, and the low six bits 0x29 give 0xA9. Surrogates would be encoded as three invalid bytes,
  // so the caller must have paired or refused them.
  static void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  bool decode_hex_escape(std::uint16_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = next();
      if (c < 0) return fail_consumed("EOF while parsing a string");
      const int v = hex_value(c);
      if (v < 0) return fail_consumed("invalid escape");
      value = static_cast<std::uint16_t>((value << 4) | v);
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint16_t first = 0;
    if (!decode_hex_escape(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF)
      return fail_consumed("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      const int c = next();
      if (c < 0) return fail_consumed("EOF while parsing a string");
      if (c != expected) return fail_consumed("unexpected end of hex escape");
    }
    std::uint16_t second = 0;
    if (!decode_hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF)
      return fail_consumed("lone leading surrogate in hex escape");
    append_utf8(out,
                ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
  }

  // Decodes up to the closing quote into scratch_, copying plain runs whole and handling escapes
  // one by one. The text returned is a view of scratch_, valid until the next call or the end of
  // the reader.
  bool parse_string(std::string_view& text) {
    scratch_.clear();
    for (;;) {
      const std::size_t start = pos_;
      // Stops before a quote, a backslash or a control byte without consuming it. The call to next
      // below takes it, or finds the end of the text.
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      scratch_.append(text_.data() + start, pos_ - start);
      const int c = next();
      if (c < 0) return fail_consumed("EOF while parsing a string");
      if (c == '"') break;
      if (c == '\\') {
        const int e = next();
        switch (e) {
          case -1:
            return fail_consumed("EOF while parsing a string");
          case '"':
            scratch_.push_back('"');
            break;
          case '\\':
            scratch_.push_back('\\');
            break;
          case '/':
            scratch_.push_back('/');
            break;
          case 'b':
            scratch_.push_back('\b');
            break;
          case 'f':
            scratch_.push_back('\f');
            break;
          case 'n':
            scratch_.push_back('\n');
            break;
          case 'r':
            scratch_.push_back('\r');
            break;
          case 't':
            scratch_.push_back('\t');
            break;
          case 'u':
            if (!parse_unicode_escape(scratch_)) return false;
            break;
          default:
            return fail_consumed("invalid escape");
        }
      } else {
        return fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
      }
    }
    // Comes after the closing quote, so bad UTF-8 is counted up to that quote. An escape error, a
    // control byte or the end of the text is therefore reported first, even if the bad byte came
    // earlier in the key.
    if (qel_support::check_utf8(scratch_)) return fail_consumed("invalid unicode code point");
    text = scratch_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::string error_;
};

// Keys built from names, escapes, raw UTF-8 good and bad, control bytes and
// long runs, then damaged at random: the streaming key path finds the same
// name, or fails with the same message at the same byte, as the whole-key
// reading, whatever the chunks of the stream.
TEST(SnapshotJson, StreamedKeysReadAsWholeKeysDid) {
  // The lists contain names that share a beginning, such as source and source_addresses, where a
  // matcher that works byte by byte must not decide too early.
  const std::vector<std::vector<std::string_view>> name_lists = {
      {"schema_version", "tile_count", "phases"},
      {"source", "source_addresses", "destinations", "words", "width"},
      {"tile", "address"},
  };
  const std::vector<std::string> pieces = {
      "source",
      "source_addresses",
      "tile",
      "_count",
      "s",
      "e",
      "\\u0073",
      "\\u0065",
      "\\n",
      "\\\"",
      "\\\\",
      "\\/",
      "\\b",
      "\\t",
      "\\ud83d\\ude00",
      "\\ud800",
      "\\udc00",
      "\\ud800\\u0041",
      "\\ud800x",
      "\\ud800\\",
      "\\u12G4",
      "\\u00",
      "\\x",
      "\\",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xff",
      "\xc3",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xc0\xaf",
      "\x80",
      "\x01",
      "\t",
      "\n",
      "\x7f",
      "\"",
  };
  test_support::Dice dice(16);
  for (int round = 0; round < 6000; ++round) {
    std::string key;
    const std::size_t count = dice.index(7);
    for (std::size_t i = 0; i < count; ++i) {
      if (dice.index(8) == 0) {
        // A run past the longest name, often past the read chunk as well.
        const std::string unit = pieces[dice.index(pieces.size())];
        const std::size_t length =
            dice.index(3) == 0 ? 8000 + dice.index(9000) : 1 + dice.index(40);
        // Adds whole units, so that an escape or a multi-byte character is not cut here; the run
        // may pass the chosen length by part of a unit.
        for (std::size_t n = 0; n < length; n += unit.size()) key += unit;
      } else {
        key += pieces[dice.index(pieces.size())];
      }
    }
    const auto& names = name_lists[dice.index(name_lists.size())];
    // Random pieces seldom join up to a field name, so in about a third of the rounds the key is
    // replaced by one to exercise a match.
    if (dice.index(3) == 0) key = std::string(names[dice.index(names.size())]);
    // In about one round in eight the closing quote is left out, so a key without other faults
    // runs into the end of the text.
    std::string text = key + (dice.index(8) == 0 ? "" : "\":1}");
    for (std::size_t edit = dice.index(3) == 0 ? 1 + dice.index(3) : 0; edit > 0 && !text.empty();
         --edit) {
      // The loop ends once the text is empty, so there is a byte to pick here.
      const std::size_t at = dice.index(text.size());
      if (dice.index(2) == 0) {
        text[at] = static_cast<char>(text[at] ^ (1 << dice.index(8)));
      } else {
        text.resize(at);
      }
    }

    const auto expected = WholeKeyReader(text).read(names);
    // WholeKeyReader starts after the opening quote, while the tokenizer needs it in its stream.
    const std::string stream = "\"" + text;
    for (const std::size_t chunk : {std::size_t{0}, 1 + dice.index(13)}) {
      TextByteSource source(stream, chunk);
      JsonTokenizer tokenizer(source);
      // parse_key expects the opening quote to have been consumed already.
      ASSERT_EQ(tokenizer.next(), '"');
      std::size_t index = 0;
      const bool read = tokenizer.parse_key(names, index);
      ASSERT_EQ(read, !expected.error) << text;
      // Where reading stands afterwards, the opening quote included.
      if (read) {
        EXPECT_EQ(index, expected.index) << text;
        // A successful reading leaves no position to look at. Raising an error with an empty
        // message records where the tokenizer stands, so success and failure are compared in the
        // same way below.
        tokenizer.fail_consumed("");
      }
      ASSERT_TRUE(tokenizer.failed()) << text;
      // The 1 is the opening quote, which WholeKeyReader did not count.
      const std::string_view read_so_far =
          std::string_view(stream).substr(0, expected.consumed + 1);
      EXPECT_EQ(tokenizer.take_error(), error_after(expected.error.value_or(""), read_so_far))
          << text << " in chunks of " << chunk;
    }
  }
}
// A snapshot that opens with an unknown key of `unit` repeated `count`
// times, made as it is read so that only the reader could hold the key.
class LongKeySource final : public SnapshotByteSource {
 public:
  // The tail closes the key and gives it a value to skip, then adds the three fields, so that the
  // whole text is a valid snapshot if the unit is valid inside a string.
  LongKeySource(std::string unit, std::size_t count)
      : head_("{\""),
        unit_(std::move(unit)),
        count_(count),
        tail_(R"(":[1],"schema_version":1,"tile_count":2,"phases":[]})") {}

  // Works out from the offset which part comes next and copies as much of it as fits, until the
  // buffer is full or the text ends. With a unit of 3 bytes, offset 9 lies 7 bytes past the 2
  // bytes of the head, and 7 % 3 = 1 starts the copy at the second byte of a unit. After the tail
  // it returns 0, which ends the stream.
  std::expected<std::size_t, int> read(std::span<char> buffer) override {
    std::size_t n = 0;
    while (n < buffer.size()) {
      std::string_view part;
      std::size_t skip = offset_;
      if (skip < head_.size()) {
        part = head_;
      } else if (skip -= head_.size(); skip < unit_.size() * count_) {
        part = unit_;
        skip %= unit_.size();
      } else if (skip -= unit_.size() * count_; skip < tail_.size()) {
        part = tail_;
      } else {
        break;
      }
      // Bounded by the rest of the part and by the free room, so a unit can be split between two
      // calls.
      const std::size_t take = std::min(part.size() - skip, buffer.size() - n);
      std::memcpy(buffer.data() + n, part.data() + skip, take);
      n += take;
      offset_ += take;
    }
    return n;
  }

 private:
  std::string head_;
  std::string unit_;
  std::size_t count_;
  std::string tail_;
  // Counts bytes handed out over the whole text, as if it existed in one piece.
  std::size_t offset_ = 0;
};

// Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process and does not fall
// when memory is freed, so the difference of two calls is the growth of the peak.
std::size_t peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss);
}

// A key of 64 MiB that names no field costs the reader no more memory than a
// skipped value does, and still has its text checked to the end.
TEST(SnapshotJson, AnUnknownKeyIsNotHeldWhole) {
  // Taken before either long key is read, so that the limit at the end covers both readings.
  const std::size_t before = peak_resident_kib();
  const std::string unit = "key \xc3\xa9\\u00e9\\n\\ud83d\\ude00 and more of it";
  // The division rounds down, so the key is at most 64 MiB and consists of whole units.
  const std::size_t count = (std::size_t{64} << 20) / unit.size();
  LongKeySource valid(unit, count);
  const auto read = read_snapshot(valid);
  ASSERT_TRUE(read) << debug(read.error());
  EXPECT_EQ(read->tile_count, 2);

  // A bad byte at the start is reported at the key's closing quote.
  LongKeySource invalid("\xff" + unit, count);
  const auto failed = read_snapshot(invalid);
  ASSERT_FALSE(failed);
  // Two bytes open the object and the key, each repetition has one byte more than the unit, and
  // the last 1 is the closing quote. The key is thus read to its end before the bad byte is
  // reported.
  EXPECT_EQ(failed.error(), (SnapshotJsonError{"invalid unicode code point", 1,
                                               2 + (unit.size() + 1) * count + 1}));
  // The limit is 16 MiB expressed in KiB, a quarter of the key, so a reader that kept the key
  // whole would go past it.
  EXPECT_LT(peak_resident_kib() - before, std::size_t{16} << 10);
}

}  // namespace
