// The wallet file's JSON text: what the writer emits, what the reader accepts, and the reader's
// failure texts at their places.
#include "src/wallet_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/lib/json.h"

namespace fenk {
namespace {

// Checks the text form of a wallet record in both directions through write and read, which wrap
// wallet::write_data and wallet::read_data. Accepting tests read a text and compare the record,
// and several write it again to show that the compact form is stable. Refusing tests compare whole
// error strings, so wording, line and column are all fixed. Many documents start as the compact
// text from base() and are changed by substitution, so a change to the writer's key order or
// defaults also moves expected columns. bytes_of only borrows its text, which must outlive the
// call.
ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Copies the text out of the buffer, since the view would dangle once `out` is destroyed.
std::string write(const Data& d) {
  SecretBuffer out;
  wallet::write_data(d, out);
  return std::string(out.view());
}

Result<Data, std::string> read(std::string_view text) { return wallet::read_data(bytes_of(text)); }

// Gives 32 different bytes, so a swapped or dropped byte shows in the hex. The cast wraps at 256:
// i = 28 gives 253 (fd) and i = 29 gives 262 - 256 = 6 (06).
Seed counting_seed() {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(i * 9 + 1);
  return s;
}

// A record using every field, with texts that need escaping and characters of every length.
Data full_record() {
  Data d("regtest", counting_seed());
  // Each program is 56 hex digits, which is 28 bytes.
  d.programs = {std::string(56, 'a'), std::string(56, '0')};
  d.next = 7;
  d.receive = 5;
  d.labels[10] = "quote \" backslash \\ slash /";
  // The explicit length keeps the text after the embedded NUL, where a plain C string would end.
  // It must equal the literal's byte count, so change 49 together with the text.
  d.labels[2] = std::string("nul \0 bell \x07 tab \t nl \n cr \r bs \b ff \f us \x1f del \x7f", 49);
  // The key is the largest uint32_t, and the text has characters of two, three and four UTF-8
  // bytes.
  d.labels[4294967295u] = "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";  // é € 😀
  d.contacts["rfenk1zzz"] = "Bob";
  d.contacts["rfenk1aaa"] = "Alice";
  d.trail = {{0, std::string(64, 'b')}, {4294967295u, std::string(64, 'c')}};
  WalletTx a;
  a.raw = "0100";
  // The largest uint64_t. It has no exact double, so this also shows that integers do not pass
  // through floating point.
  a.time = 18446744073709551615u;
  WalletTx b;
  b.raw = "02";
  b.height = 12;
  b.time = 1;
  // A fee of zero is a present value and must stay distinct from the absent fee of `a`.
  b.fee = 0;
  b.dead = true;
  b.note = "rent";
  d.txs[std::string(64, 'f')] = a;
  d.txs[std::string(64, '1')] = b;
  return d;
}

Data sealed_record() {
  Data d = full_record();
  // Replaces the plain seed with the other alternative of the variant. The values are in the order
  // salt, nonce, data, mem_kib, passes.
  d.seed.value = StoredSeed::Encrypted{std::string(32, 'a'), std::string(48, 'b'), std::string(96, 'c'), 262144, 3};
  return d;
}

TEST(WalletFile, NewRecordHasTheDefaultsAndItsExactText) {
  const Data d("main", counting_seed());
  // Pins the key order, the absence of white space and the default labels. Other tests here search
  // for pieces of this text, and the array form lists its elements in the same order.
  EXPECT_EQ(write(d),
            "{\"format\":3,\"network\":\"main\",\"seed\":{\"Plain\":"
            "\"010a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd060f18\"},"
            "\"programs\":[],\"next\":2,\"receive\":1,\"labels\":{\"0\":\"Mining\",\"1\":\"Your address\"},"
            "\"contacts\":{},\"trail\":[],\"txs\":{}}");
}

TEST(WalletFile, WrittenRecordsReadBackEqualAndWriteTheSameBytes) {
  for (const Data& d : {full_record(), sealed_record(), Data("test", Seed{})}) {
    const std::string text = write(d);
    auto back = read(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Equality shows that no field is lost. Writing again then shows that the text depends only on
    // the record, byte for byte.
    EXPECT_EQ(*back, d);
    EXPECT_EQ(write(*back), text);
  }
}

TEST(WalletFile, WriterEscapesOnlyQuotesBackslashesAndControls) {
  Data d("main", Seed{});
  d.labels = {{0, std::string("\"\\/\x01\x1f\x7f\b\f\n\r\t\xc3\xa9", 13)}};
  const std::string text = write(d);
  EXPECT_NE(text.find(R"("0":"\"\\/\u0001\u001f)" "\x7f" R"(\b\f\n\r\t)" "\xc3\xa9\""), std::string::npos) << text;
}

TEST(WalletFile, WriterReplacesBytesThatAreNotUtf8) {
  Data d("main", Seed{});
  // A stray continuation, an overlong slash, a surrogate, a cut sequence at the end.
  d.labels = {{0, "a\x80" "b\xc0\xaf" "c\xed\xa0\x80" "d\xf0\x9f"}};
  const std::string text = write(d);
  auto back = read(text);
  ASSERT_TRUE(back.ok()) << back.error();
  const std::string r = "\xef\xbf\xbd";
  // One replacement character stands for each bad byte, not for each bad sequence: 1 for the stray
  // 80, 2 for c0 af, 3 for ed a0 80 and 2 for the cut f0 9f.
  EXPECT_EQ(back->labels.at(0), "a" + r + "b" + r + r + "c" + r + r + r + "d" + r + r);
  // The replacement character is itself valid UTF-8, so a second write changes nothing more.
  EXPECT_EQ(write(*back), text);
}

TEST(WalletFile, LabelsComeOutInNumericOrder) {
  Data d("main", Seed{});
  d.labels = {{10, "x"}, {2, "x"}, {1, "x"}, {0, "x"}};
  const std::string text = write(d);
  // Sorted as text, "10" would come before "2".
  EXPECT_NE(text.find(R"("labels":{"0":"x","1":"x","2":"x","10":"x"})"), std::string::npos) << text;
}

TEST(WalletFile, AnyKeyOrderUnknownKeysAndWhiteSpaceReadTheSame) {
  const Data expected = sealed_record();
  const std::string pretty = R"(
  {
    "txs" : {
      "1111111111111111111111111111111111111111111111111111111111111111" : {
        "note": "rent", "dead": true, "fee": 0, "extra": [1, {"x": null}], "time": 1, "height": 12, "raw": "02"
      },
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff" : {"time": 18446744073709551615, "raw": "0100"}
    },
    "trail" : [[0, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],
               [4294967295, "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"]],
    "contacts" : {"rfenk1zzz": "Bob", "rfenk1aaa": "Alice"},
    "labels" : {"1": "Your address", "0": "Mining", "4294967295": "\u00e9 \u20ac \ud83d\ude00", "0010": "quote \" backslash \\ slash \/",
                "2": "nul \u0000 bell \u0007 tab \t nl \n cr \r bs \b ff \f us \u001F del )" "\x7f" R"("},
    "receive" : 5,
    "next" : 7,
    "unknown" : {"deep": [[[true, false, -1.5e+3]]]},
    "programs" : ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)" "aaaaaaaa" R"(",
                  "00000000000000000000000000000000000000000000000000000000"],
    "seed" : {"Encrypted": {"passes": 3, "mem_kib": 262144, "more": "x",
                            "data": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
                            "nonce": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "salt": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
    "network" : "regtest",
    "format" : 3
  }
)";
  auto back = read(pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, expected);
  // Writing gives the compact form again, without the unknown keys, because the record has no
  // place for them.
  EXPECT_EQ(write(*back), write(expected));
}

TEST(WalletFile, ArrayFormsOfTheRecords) {
  const std::string seed = R"({"Encrypted":["aa","bb","cc",8,1]})";
  // Elements go by position, in the order the writer emits the keys. The transaction stops after
  // raw, height and time, so fee, dead and note take their defaults; the seed's five values are
  // all required.
  const std::string doc = R"([3,"main",)" + seed + R"(,[],2,1,{},{},[],{"ab":["00",null,5]}])";
  auto back = read(doc);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->format, 3u);
  EXPECT_EQ(std::get<StoredSeed::Encrypted>(back->seed.value),
            (StoredSeed::Encrypted{"aa", "bb", "cc", 8, 1}));
  const WalletTx& tx = back->txs.at("ab");
  EXPECT_EQ(tx, (WalletTx{"00", std::nullopt, 5, std::nullopt, false, ""}));
}

TEST(WalletFile, ATransactionWithOnlyRawAndTimeTakesTheDefaults) {
  std::string doc = write(Data("main", Seed{}));
  // The 8 is the length of "txs":{} in the base text. Here time comes before raw, so the keyed
  // form does not depend on order.
  doc.replace(doc.find(R"("txs":{})"), 8, R"("txs":{"k":{"time":9,"raw":"00"}})");
  auto back = read(doc);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->txs.at("k"), (WalletTx{"00", std::nullopt, 9, std::nullopt, false, ""}));
}

TEST(WalletFile, RepeatedMapKeysKeepTheLaterValue) {
  std::string doc = write(Data("main", Seed{}));
  // The labels now hold "1", "01", "0" and "1" in that order. "01" and "1" are the same number, so
  // three values compete for label 1 and the last one wins.
  doc.replace(doc.find(R"("labels":{)"), 10, R"("labels":{"1":"a","01":"b",)");
  doc.replace(doc.find(R"("txs":{})"), 8, R"("txs":{"k":{"time":1,"raw":"00","note":"x"},"k":{"time":2,"raw":"01"}})");
  auto back = read(doc);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->labels.at(1), "Your address");  // the file's own "1" comes after "01"
  // The note is empty, not "x": the later entry replaces the whole transaction instead of being
  // merged into the earlier one.
  EXPECT_EQ(back->txs.at("k"), (WalletTx{"01", std::nullopt, 2, std::nullopt, false, ""}));
}

TEST(WalletFile, FormatsOutsideTheKnownOnesStillRead) {
  // The reader takes any of these u32 values and hands the number on in `format`. A caller that
  // supports only certain formats has to compare it itself.
  for (const char* format : {"0", "4", "4294967295"}) {
    std::string doc = write(Data("main", Seed{}));
    doc.replace(doc.find("\"format\":3"), 10, std::string("\"format\":") + format);
    auto back = read(doc);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(std::to_string(back->format), format);
  }
}

// Each failure text at its place. The base document is a new record's compact text, changed by a
// substitution; `where` is the expected " at line {l} column {c}" suffix.
struct Refusal {
  std::string doc;
  // The complete error text, with its line and column.
  std::string message;
};

std::string base() { return write(Data("main", Seed{})); }

// Replaces the first occurrence of `from` in the base text. If it is absent, the failure is
// recorded and replace then throws std::out_of_range, so an unchanged document is never returned.
std::string with(std::string_view from, std::string_view to) {
  std::string doc = base();
  const size_t at = doc.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  doc.replace(at, from.size(), to);
  return doc;
}

TEST(WalletFile, SyntaxErrorsAtTheirPlaces) {
  // Lines and columns start at 1. Input that ends early is reported one column past its last
  // character: {"format": has 10 characters, so column 11. A bad number or word is reported where
  // it starts, a bad escape at its backslash, and half of a surrogate pair at the first escape.
  // For a stray 80 after é the column is 8, because é fills only column 7; counting bytes would
  // give 9.
  const std::vector<Refusal> cases = {
      {"", "unexpected end of file at line 1 column 1"},
      {"  \n ", "unexpected end of file at line 2 column 2"},
      {"{\"format\":", "unexpected end of file at line 1 column 11"},
      {"{\"format\":tru", "unexpected end of file at line 1 column 14"},
      {"{\"format\":-", "unexpected end of file at line 1 column 12"},
      {"{\"format", "unexpected end of file at line 1 column 9"},
      {"{\"x\":\"\\u12", "unexpected end of file at line 1 column 11"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},
      {"{\"format\":x}", "expected a value at line 1 column 11"},
      {"{\"format\":nul}", "expected a value at line 1 column 11"},
      {"[3,]", "expected a value at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 8"},
      {"[3 4]", "expected ',' or ']' at line 1 column 4"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 7"},
      {"{\"a\":\"\\u12g4\"}", "invalid escape at line 1 column 7"},
      {"{\"a\":\"x\ty\"}", "control character in string at line 1 column 8"},
      {"{\"a\":\"\xc3\xa9\x80\"}", "invalid unicode in string at line 1 column 8"},
      {"{\"a\":\"\xed\xa0\x80\"}", "invalid unicode in string at line 1 column 7"},
      {"{\"a\":\"\\ud800x\"}", "invalid unicode in string at line 1 column 7"},
      {"{\"a\":\"\\udc00\"}", "invalid unicode in string at line 1 column 7"},
      {"{\"a\":\"\\ud800\\u0041\"}", "invalid unicode in string at line 1 column 7"},
      {"{\"a\":01}", "invalid number at line 1 column 6"},
      {"{\"a\":1.}", "invalid number at line 1 column 6"},
      {"{\"a\":1e+}", "invalid number at line 1 column 6"},
      {"{\"a\":-x}", "invalid number at line 1 column 6"},
      {"{\"a\":+1}", "expected a value at line 1 column 6"},
      // Columns count characters: the two-byte é and the four-byte 😀 are one column each.
      {"{\"\xc3\xa9\xf0\x9f\x98\x80\":1,\n \"x\":1 2}", "expected ',' or '}' at line 2 column 8"},
      {base() + " x", "trailing characters at line 1 column " + std::to_string(base().size() + 2)},
      {base() + "\n\n}", "trailing characters at line 3 column 1"},
  };
  for (const Refusal& c : cases) {
    auto r = read(c.doc);
    // An accepted document ends the test here, since there would be no error to compare. A wrong
    // text below lets the remaining cases run.
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }
}

TEST(WalletFile, RecordErrorsAtTheirPlaces) {
  const std::string b = base();
  // Turns a place in the base text into a column, plus `extra` characters. It holds for a changed
  // document as long as the text before that place is unchanged. For the second "next" the extra
  // is 9, the length of "next":2, with its comma.
  const auto col = [&](std::string_view needle, size_t extra = 0) {
    return std::to_string(b.find(needle) + 1 + extra);
  };
  // Wrong types and values are reported where the value or key starts. Missing fields and wrong
  // lengths are reported at the closing bracket, when the whole object or array has been seen. If
  // several fields are missing, the first in record order is named, as "format" is in the second
  // case. Quoted input is cut to 40 characters: the 50-digit number shows 40 digits. The range
  // cases sit just past the limit, 4294967296 for u32 and 18446744073709551616 for u64, and -0 is
  // refused for its sign.
  const std::vector<Refusal> cases = {
      {with(R"(,"contacts":{})", ""), "missing field \"contacts\" at line 1 column " +
                                          std::to_string(b.size() - std::string(R"(,"contacts":{})").size())},
      {R"({"seed":{"Plain":""}})", "missing field \"format\" at line 1 column 21"},
      {with(R"("next":2)", R"("next":2,"next":3)"), "duplicate field \"next\" at line 1 column " + col("\"next\"", 9)},
      {with(R"({"Plain")", R"({"Secret")"), "unknown variant \"Secret\", expected \"Plain\" or \"Encrypted\" at line 1 column " +
                                                 col("{\"Plain\"", 1)},
      {R"({"seed":{"0123456789012345678901234567890123456789xyz":1}})",
       "unknown variant \"0123456789012345678901234567890123456789\", expected \"Plain\" or \"Encrypted\" at line 1 column 10"},
      {R"({"seed":{"Plain":"","Encrypted":{}}})", "invalid length 2, expected a map with exactly one key at line 1 column 35"},
      {R"({"seed":{}})", "invalid length 0, expected a map with exactly one key at line 1 column 10"},
      {R"({"seed":"Plain"})", "invalid type: a string, expected a map at line 1 column 9"},
      {R"([1,"main",{"Plain":""},[],2,1,{},{},[]])", "invalid length 9, expected struct Data with 10 elements at line 1 column 39"},
      {R"([1,"main",{"Plain":""},[],2,1,{},{},[],{},0])",
       "invalid length 11, expected struct Data with 10 elements at line 1 column 44"},
      {R"({"txs":{"k":["00",null]}})", "invalid length 2, expected struct WalletTx with 6 elements at line 1 column 23"},
      {R"({"txs":{"k":["00",null,1,null,false,"",7]}})",
       "invalid length 7, expected struct WalletTx with 6 elements at line 1 column 41"},
      {R"({"txs":{"k":{"time":1}}})", "missing field \"raw\" at line 1 column 22"},
      {R"({"txs":{"k":{"raw":""}}})", "missing field \"time\" at line 1 column 22"},
      {R"({"seed":{"Encrypted":["a","b","c",1]}})",
       "invalid length 4, expected struct variant StoredSeed::Encrypted with 5 elements at line 1 column 36"},
      {R"({"seed":{"Encrypted":{"salt":"","nonce":"","data":"","mem_kib":1}}})",
       "missing field \"passes\" at line 1 column 65"},
      {R"({"trail":[[1]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 13"},
      {R"({"trail":[[1,"a",2]]})", "invalid length 3, expected a tuple of size 2 at line 1 column 19"},
      {R"({"trail":[{}]})", "invalid type: a map, expected a tuple of size 2 at line 1 column 11"},
      {R"({"trail":{}})", "invalid type: a map, expected a sequence at line 1 column 10"},
      {R"({"format":"3"})", "invalid type: a string, expected u32 at line 1 column 11"},
      {R"({"format":null})", "invalid type: null, expected u32 at line 1 column 11"},
      {R"({"format":true})", "invalid type: a boolean, expected u32 at line 1 column 11"},
      {R"({"format":3.0})", "invalid type: a floating-point number, expected u32 at line 1 column 11"},
      {R"({"format":[]})", "invalid type: a sequence, expected u32 at line 1 column 11"},
      {R"({"format":{}})", "invalid type: a map, expected u32 at line 1 column 11"},
      {R"({"network":3})", "invalid type: an integer, expected a string at line 1 column 12"},
      {R"({"programs":"x"})", "invalid type: a string, expected a sequence at line 1 column 13"},
      {R"({"programs":[1]})", "invalid type: an integer, expected a string at line 1 column 14"},
      {R"({"labels":[]})", "invalid type: a sequence, expected a map at line 1 column 11"},
      {R"({"labels":{"1":2}})", "invalid type: an integer, expected a string at line 1 column 16"},
      {R"({"txs":{"k":{"dead":0}}})", "invalid type: an integer, expected a boolean at line 1 column 21"},
      {R"({"txs":{"k":{"height":"1"}}})", "invalid type: a string, expected u32 at line 1 column 23"},
      {R"({"txs":{"k":{"fee":-1}}})", "invalid value: -1, expected u64 at line 1 column 20"},
      {R"({"txs":{"k":{"time":18446744073709551616}}})",
       "invalid value: 18446744073709551616, expected u64 at line 1 column 21"},
      {R"({"txs":[]})", "invalid type: a sequence, expected a map at line 1 column 8"},
      {R"({"txs":{"k":"x"}})", "invalid type: a string, expected struct WalletTx at line 1 column 13"},
      {R"("x")", "invalid type: a string, expected struct Data at line 1 column 1"},
      {R"({"seed":{"Encrypted":7}})", "invalid type: an integer, expected struct variant StoredSeed::Encrypted at line 1 column 22"},
      {R"({"format":-1})", "invalid value: -1, expected u32 at line 1 column 11"},
      {R"({"format":4294967296})", "invalid value: 4294967296, expected u32 at line 1 column 11"},
      {R"({"format":-0})", "invalid value: -0, expected u32 at line 1 column 11"},
      {R"({"format":12345678901234567890123456789012345678901234567890})",
       "invalid value: 1234567890123456789012345678901234567890, expected u32 at line 1 column 11"},
      {R"({"labels":{"x":""}})", "invalid value: \"x\", expected u32 at line 1 column 12"},
      {R"({"labels":{"":""}})", "invalid value: \"\", expected u32 at line 1 column 12"},
      {R"({"labels":{"-1":""}})", "invalid value: \"-1\", expected u32 at line 1 column 12"},
      {R"({"labels":{"4294967296":""}})", "invalid value: \"4294967296\", expected u32 at line 1 column 12"},
      {R"({"labels":{"00000000000000000000000000000000000000000000004294967296":""}})",
       "invalid value: \"0000000000000000000000000000000000000000\", expected u32 at line 1 column 12"},
  };
  for (const Refusal& c : cases) {
    auto r = read(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }
  // Leading zeros are allowed in label keys.
  auto r = read(with(R"("1":"Your address")", R"("0000000001":"Your address")"));
  // Zeros in front do not count toward the range, so this key is simply 1, while the zero-padded
  // 4294967296 above is still too large.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->labels.at(1), "Your address");
}

// A value nested `depth` levels deep (the outer document counting 1) in an unknown key.
std::string nested(size_t depth) {
  // The outer object is one level, so depth - 1 arrays are added. The key goes first in the
  // document to give the brackets known columns.
  return with(R"("format":3)", R"("deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + R"(,"format":3)");
}

TEST(WalletFile, DepthLimit) {
  // 127 levels are the most the reader accepts, here the object and 126 arrays.
  auto ok = read(nested(127));
  EXPECT_TRUE(ok.ok()) << ok.error();
  auto refused = read(nested(128));
  ASSERT_FALSE(refused.ok());
  // {"deep": takes 8 columns, so the 127th bracket is in column 135. That bracket opens level 128,
  // and reading stops there.
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column " + std::to_string(8 + 127));
  // Far deeper nesting is refused the same way, without exhausting the stack.
  auto deep = read("{\"x\":" + std::string(100'000, '['));
  ASSERT_FALSE(deep.ok());
  // {"x": takes 5 columns, so the 127th bracket is in column 132. The same limit applies, and the
  // brackets after it have no effect on the result.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 132");
}

TEST(WalletFile, FailureTextsNeverShowTheSeed) {
  // The hex text of counting_seed(). It must follow any change to that function, or the search
  // below would look for digits that no document contains.
  const std::string digits = "010a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd060f18";
  const std::string good = write(Data("main", counting_seed()));
  std::vector<std::string> docs;
  // Every seventh proper prefix, starting with the empty one. None is a complete document, so each
  // must fail, and some end inside the seed's digits.
  for (size_t cut = 0; cut < good.size(); cut += 7) docs.push_back(good.substr(0, cut));
  // Puts a second variant next to the seed, which is refused for having two keys. The base text's
  // own seed value is left over and ends up under "x".
  docs.push_back(with(R"({"Plain":)", R"({"Plain":")" + digits + R"(","Encrypted":{}},"x":{)"));
  // The control character comes right after the digits, so the string fails once the whole seed
  // has been read.
  docs.push_back(R"({"seed":{"Plain":")" + digits + "\x01\"}}");
  for (const std::string& doc : docs) {
    auto r = read(doc);
    ASSERT_FALSE(r.ok()) << doc;
    // Searches for the first 16 digits only. Error texts cut quoted input to 40 characters, so a
    // search for all 64 digits would miss a shortened seed.
    EXPECT_EQ(r.error().find(digits.substr(0, 16)), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace fenk
