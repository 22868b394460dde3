/*
 * Feeds complete JSON answers to the three decoders and compares the outcome with the exact error
 * text, so the wording of a message is part of what these tests hold fixed. Small builders splice
 * JSON fragments into an answer, tables pair such answers with the expected message, and a loop
 * decodes them one by one against a context that names what the plug-in owns. Page and action
 * answers share one loop. The seam table has its own, because there the context changes from case
 * to case. Accepted cases in the tables prove only that decoding succeeds; separate checks look at
 * the decoded values.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/pluginview/document.h"

namespace cv::pluginview {
namespace {

// The baseline plug-in. Uploads stay off and the seam stays empty, which is the setting of a
// plug-in page that takes no files. It is built anew for each call, so a test can change one
// member of its copy without affecting another test.
Context ctx() {
  Context c;
  // Job events are measured against this id: "acme.report.build" lies in its namespace and is
  // accepted, while "other.build" is refused.
  c.plugin_id = "acme";
  // The one locale key a text may name. "common.save" is refused because it is missing from this
  // set, even though it is well formed as a key.
  c.own_keys = {"acme.title"};
  // The empty route is listed, yet the empty redirect case still expects a refusal, so being in
  // this list is not enough for an empty target. The other route must match exactly: a trailing
  // slash or a query makes it a different string.
  c.own_routes = {"", "/acme/report"};
  return c;
}

// A document answer holding the given components.
std::string doc(const std::string& components) {
  // The fragments go into the array unchanged, so several components need commas between them and
  // an empty string gives an empty array. The text ends in "]}}", and the size case below relies
  // on that ending.
  return R"({"document":{"version":1,"components":[)" + components + "]}}";
}

// Builds one table component, not an answer, so the result still has to go through doc. Columns
// and rows are comma-joined fragments, and either may be empty.
std::string table(const std::string& columns, const std::string& rows, const std::string& extra = "") {
  // The extra members land after the closing bracket of the rows, inside the table object, so they
  // must bring their own leading comma, as in ,"paging":{...}. Without it the JSON would not parse
  // and the case would fail with a different message.
  return R"({"type":"table","columns":[)" + columns + R"(],"rows":[)" + rows + "]" + extra + "}";
}

// Returns a whole answer holding a form with a single field, so it must not be wrapped in doc
// again. That is why the expected paths in the form cases start with components[0].fields[0].
std::string field(const std::string& members) {
  // The template ends in a comma after the label, so the members must not start with one and must
  // not be empty. Typical input is "kind":"money","value":1250.
  return doc(R"({"type":"form","action":"save","submit":{"literal":"Save"},"fields":[{"name":"f","label":{"literal":"F"},)" +
             members + "}]}");
}

// Joins n copies with commas and adds none at either end: three copies of x give x,x,x, and zero
// copies give an empty string. A caller that appends a different item writes that comma itself.
// The turn text case does so: two turns of 4096 bytes plus one of a single byte make 8193, one
// past the bound.
std::string repeat(const std::string& item, int n) {
  std::string out;
  // The comma goes before every item but the first, because a trailing comma would be invalid JSON
  // and would hide the limit being tested behind a parse error.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// Headings have no count limit of their own below 200, so copies of this one reach the limit on
// the whole document: 200 pass and 201 are refused.
const std::string kHeading = R"({"type":"heading","text":{"literal":"Hi"}})";
// Codes are limited per document, so eight copies pass and the ninth is reported at index 8, the
// first one too many.
const std::string kQR = R"({"type":"qr","data":"https://example.test/x"})";
// A text column also serves the cell cases. A badly written number such as 1e3 is refused for its
// form, while a well-formed one such as -0.5 is refused because its kind does not match the
// column.
const std::string kTextCol = R"({"label":{"literal":"A"},"kind":"text"})";
// A money column accepts null as an empty cell. Its other cases show that a currency needs the
// right form and must also be known: "eur" fails the first rule and "QQQ" the second.
const std::string kMoneyCol = R"({"label":{"literal":"M"},"kind":"money"})";

// One row of a table, filled by position. All three members are strings, so two swapped values
// would still compile.
struct Case {
  const char* name;
  std::string raw;
  // An empty string means success, so a refusal with an empty message cannot be expressed here.
  std::string want;  // the exact error, or "" for a document
};

// Taking the array by reference lets the compiler deduce its length. The decoder is a template
// parameter because the functions passed in return different result types; all the loop needs is a
// truth test and error().message().
template <size_t N, class Decode>
void expectCases(const Case (&cases)[N], Decode decode) {
  for (const Case& c : cases) {
    auto got = decode(c.raw, ctx());
    if (c.want.empty()) {
      // The error is read only when the result holds none of the expected value, since a
      // successful result has no error to print.
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
    } else {
      // ASSERT leaves this function at once, because the next line would otherwise read an error
      // that is not there. The remaining cases of the table are then skipped, but the calling test
      // goes on after its call. A wrong message, by contrast, is only recorded and the loop
      // continues.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// Some cases fix which of two failures is reported. With a bad title and an unknown type at index
// 1, the answer names components[1], so the components are decoded before the title is checked.
// Within one component the first failed check wins: a notice with a wrong level and an empty text
// reports the level.
TEST(ViewAnswer, DecodesOrRefusesWithTheExactMessage) {
  std::string big = doc(R"({"type":"text","text":{"literal":"x"}})");
  // Pads with spaces between the closing bracket and the last two braces, where JSON allows
  // whitespace. Both arguments are computed from the old length, so the result is exactly 262144
  // bytes. The padding cannot go into the text itself, as a literal is limited to 4096 bytes. The
  // next case adds one more space to reach 262145.
  big.insert(big.size() - 2, std::string(kMaxAnswerBytes - big.size(), ' '));
  // Member names match in either case and a repeated one overrides the earlier, so "document" with
  // version 2 followed by "DOCUMENT" with version 1 is accepted. Values are not folded: the type
  // "Heading" is unknown. An absent version reads as 0 and is refused, although the struct's own
  // default is 1.
  const Case cases[] = {
      {"exactly the cap", big, ""},
      {"one byte over the cap", big + " ", "answer exceeds 262144 bytes (262145)"},
      {"document and null redirect", R"({"document":{"version":1},"redirect":null})", ""},
      {"document and job", R"({"document":{"version":1},"job":{"event":"acme.x"}})",
       "answer must have exactly one of document, redirect or job"},
      {"empty object", "{}", "answer has no document"},
      {"second value", R"({"document":{"version":1}} {})", "answer json: trailing data after JSON value"},
      {"trailing text", R"({"document":{"version":1}}x)", "answer json: trailing data after JSON value"},
      {"unknown answer member", R"({"document":{"version":1},"extra":1})", "answer json: unknown member \"extra\""},
      {"unknown document member", R"({"document":{"version":1,"style":"x"}})", "answer json: unknown member \"style\""},
      {"unknown title member", R"({"document":{"version":1,"title":{"literal":"a","x":1}}})",
       "answer json: unknown member \"x\""},
      {"unknown component member", doc(R"({"type":"heading","text":{"literal":"a"},"html":"<b>"})"),
       "components[0]: heading: unknown member \"html\""},
      {"unknown tile member", doc(R"({"type":"stat_tiles","tiles":[{"label":{"literal":"a"},"value":1,"x":2}]})"),
       "components[0]: stat_tiles: unknown member \"x\""},
      {"unknown paging member", doc(table(kTextCol, "", R"(,"paging":{"page":1,"has_next":true,"size":3})")),
       "components[0]: table: unknown member \"size\""},
      {"member names in another case", R"({"Document":{"VERSION":1,"Components":[{"type":"heading","TEXT":{"Literal":"a"}}]}})", ""},
      {"document named twice, last wins", R"({"document":{"version":2},"DOCUMENT":{"version":1}})", ""},
      {"version 2", R"({"document":{"version":2}})", "document version 2 is not supported (want 1)"},
      {"no version", R"({"document":{}})", "document version 0 is not supported (want 1)"},
      {"200 components", doc(repeat(kHeading, 200)), ""},
      {"201 components", doc(repeat(kHeading, 201)), "document has 201 components (max 200)"},
      {"unknown type", doc(R"({"type":"iframe"})"), "components[0]: unknown component type \"iframe\""},
      {"type in another case", doc(R"({"type":"Heading","text":{"literal":"a"}})"),
       "components[0]: unknown component type \"Heading\""},
      {"view answer redirect", R"({"redirect":"/acme/report"})", "a ui.view.ask answer must be a document, not a redirect"},
      {"view answer job", R"({"job":{"event":"acme.run"}})", "this answer may not start a job"},
      // Texts.
      {"empty key and empty literal", doc(R"({"type":"text","text":{"key":"","literal":""}})"), ""},
      {"own key", doc(R"({"type":"text","text":{"key":"acme.title"}})"), ""},
      {"foreign key", doc(R"({"type":"text","text":{"key":"common.save"}})"),
       "components[0].text key \"common.save\" is not in this plugin's own locale bundle"},
      {"empty text", doc(R"({"type":"text","text":{}})"), "components[0].text must have exactly one of key or literal"},
      {"key and literal", doc(R"({"type":"text","text":{"key":"acme.title","literal":"x"}})"),
       "components[0].text must have exactly one of key or literal"},
      {"literal over 4096", doc(R"({"type":"text","text":{"literal":")" + std::string(4097, 'a') + R"("}})"),
       "components[0].text exceeds 4096 bytes"},
      {"bad title", R"({"document":{"version":1,"title":{}}})", "title must have exactly one of key or literal"},
      {"title fails, later component does not decode",
       R"({"document":{"version":1,"title":{},"components":[)" + kHeading + R"(,{"type":"nope"}]}})",
       "components[1]: unknown component type \"nope\""},
      {"first failure in order wins", doc(R"({"type":"notice","level":"loud","text":{}})"),
       "components[0] notice level \"loud\" must be info, warn or error"},
      // Cells and tables.
      {"exponent cell", doc(table(kTextCol, "[1e3]")),
       "components[0]: table: number cell 1e3 must be a plain decimal (no exponent, ≤18 integer and ≤9 fraction digits)"},
      {"ten fraction digits", doc(table(kTextCol, "[1.0000000001]")),
       "components[0]: table: number cell 1.0000000001 must be a plain decimal (no exponent, ≤18 integer and ≤9 "
       "fraction digits)"},
      {"boolean cell", doc(table(kTextCol, "[true]")),
       "components[0]: table: cell true is not a string, number, money object or null"},
      {"negative number in a text column", doc(table(kTextCol, "[-0.5]")),
       "components[0].rows[0][0] is a number cell in a text column (kind mismatch)"},
      {"null in a money column", doc(table(kMoneyCol, "[null]")), ""},
      {"money cell with unknown member", doc(table(kMoneyCol, R"([{"minor":1,"currency":"EUR","fx":1}])")),
       "components[0]: table: money cell: unknown member \"fx\""},
      {"lower-case currency", doc(table(kMoneyCol, R"([{"minor":1,"currency":"eur"}])")),
       "components[0].rows[0][0] currency \"eur\" must be an ISO-4217 code (three upper-case letters)"},
      {"unknown currency", doc(table(kMoneyCol, R"([{"minor":1,"currency":"QQQ"}])")),
       "components[0].rows[0][0] currency \"QQQ\" is not one the till knows"},
      {"short row", doc(table(kTextCol + "," + kMoneyCol, R"(["a",null],[1])")),
       "components[0].rows[1] has 1 cells for 2 columns"},
      {"cell path", doc(kHeading + "," + kHeading + "," + table(kTextCol + "," + kTextCol, repeat(R"(["a","b"])", 4) + R"(,["a",2])")),
       "components[2].rows[4][1] is a number cell in a text column (kind mismatch)"},
      {"no columns", doc(table("", "")), "components[0] has 0 columns (1..20)"},
      {"two tables on page", doc(table(kTextCol, "", R"(,"paging":{"page":1,"has_next":true})") + "," +
                                     table(kTextCol, "", R"(,"paging":{"page":2,"pages":3})")),
       "components[1].paging param \"page\" is used by two tables; give each its own"},
      {"two tables, own params", doc(table(kTextCol, "", R"(,"paging":{"page":1,"has_next":true,"param":"a"})") + "," +
                                         table(kTextCol, "", R"(,"paging":{"page":2,"pages":3,"param":"b"})")),
       ""},
      {"paging with both", doc(table(kTextCol, "", R"(,"paging":{"page":1,"pages":2,"has_next":true})")),
       "components[0].paging must give exactly one of pages or has_next"},
      {"pages below page", doc(table(kTextCol, "", R"(,"paging":{"page":3,"pages":2})")),
       "components[0].paging pages 2 must be at least page (3) and at most 1000000"},
      // Forms.
      {"money value as a number", field(R"("kind":"money","value":1250)"), ""},
      {"money value as a string", field(R"("kind":"money","value":"1250")"),
       "components[0].fields[0] value must be an integer amount in minor units"},
      {"money value with a fraction", field(R"("kind":"money","value":12.5)"),
       "components[0].fields[0] value must be an integer amount in minor units"},
      {"negative money value", field(R"("kind":"money","value":-1)"), "components[0].fields[0] value must not be negative"},
      {"money value at the bound", field(R"("kind":"money","value":100000000000)"), ""},
      {"money value past the bound", field(R"("kind":"money","value":100000000001)"),
       "components[0].fields[0] value must be a whole number of minor units from 0 to 100000000000"},
      {"secret with null value", field(R"("kind":"secret","value":null)"), ""},
      {"secret with a value", field(R"("kind":"secret","value":"pw")"),
       "components[0].fields[0] is a secret field: its value is never sent to the page"},
      {"select value not an option", field(R"("kind":"select","value":"c","options":[{"value":"a","label":{"literal":"A"}}])"),
       "components[0].fields[0] value \"c\" is not one of its options"},
      {"select without options", field(R"("kind":"select")"), "components[0].fields[0] select needs 1..100 options"},
      {"options on a text field", field(R"("kind":"text","options":[{"value":"a","label":{"literal":"A"}}])"),
       "components[0].fields[0] options are only for a select field"},
      {"file field without uploads", field(R"("kind":"file")"),
       "components[0].fields[0] is a file field, but this page entry declares no config.upload_max_mb"},
      {"number value not decimal", field(R"("kind":"number","value":"1e3")"),
       "components[0].fields[0] value \"1e3\" must be a plain decimal string"},
      {"toggle value a string", field(R"("kind":"toggle","value":"yes")"), "components[0].fields[0] value must be true or false"},
      {"unknown field kind", field(R"("kind":"date")"),
       "components[0].fields[0] kind \"date\" must be text, number, money, select, toggle, secret or file"},
      {"bad field name", doc(R"({"type":"form","action":"save","submit":{"literal":"S"},"fields":[{"name":"Bad","label":{"literal":"B"},"kind":"text"}]})"),
       "components[0].fields[0] name \"Bad\" must match [a-z0-9][a-z0-9_]{0,63}"},
      {"a name twice", doc(R"({"type":"form","action":"save","submit":{"literal":"S"},"fields":[)" +
                           repeat(R"({"name":"n","label":{"literal":"N"},"kind":"text"})", 2) + "]}"),
       "components[0].fields[1] name \"n\" used twice in one form"},
      // Counted kinds.
      {"eight qr", doc(repeat(kQR, 8)), ""},
      {"ninth qr", doc(repeat(kQR, 9)), "components[8]: a document has at most 8 qr components"},
      {"qr with NUL", doc(R"({"type":"qr","data":"a\u0000b"})"), "components[0] data must be UTF-8 text without NUL"},
      {"qr too long", doc(R"({"type":"qr","data":")" + std::string(1025, 'a') + R"("})"), "components[0] data must be 1..1024 bytes"},
      {"fourth confirm", doc(repeat(R"({"type":"confirm","proposal":"0123456789abcdef0123456789abcdef"})", 4)),
       "components[3]: a document has at most 3 confirm components"},
      {"fourth item list", doc(repeat(R"({"type":"item_list","items":["sku-1"]})", 4)),
       "components[3]: a document has at most 3 item_list components"},
      {"second chat", doc(repeat(R"({"type":"chat","action":"ask","turns":[]})", 2)),
       "components[1]: a document has at most one chat"},
      {"second wizard", doc(repeat(R"({"type":"wizard_step","steps":[{"literal":"a"},{"literal":"b"}],"current":1})", 2)),
       "components[1]: a document has at most one wizard_step"},
      {"wizard current out of range", doc(R"({"type":"wizard_step","steps":[{"literal":"a"},{"literal":"b"}],"current":3})"),
       "components[0] current 3 must be a step number, 1..2"},
      // Chat.
      {"turn as a key", doc(R"({"type":"chat","action":"ask","turns":[{"role":"assistant","text":{"key":"acme.title"}}]})"),
       "components[0].turns[0].text must be a literal (a turn is not a locale key)"},
      {"tool as own key", doc(R"({"type":"chat","action":"ask","turns":[{"role":"assistant","text":{"literal":"x"},"tools":[{"key":"acme.title"}]}]})"), ""},
      {"tools on a user turn", doc(R"({"type":"chat","action":"ask","turns":[{"role":"user","text":{"literal":"x"},"tools":[{"literal":"t"}]}]})"),
       "components[0].turns[0]: tools are only for an assistant turn"},
      {"nine tools", doc(R"({"type":"chat","action":"ask","turns":[{"role":"assistant","text":{"literal":"x"},"tools":[)" +
                         repeat(R"({"literal":"t"})", 9) + "]}]}"),
       "components[0].turns[0] has 9 tools (max 8)"},
      {"eleven turns", doc(R"({"type":"chat","action":"ask","turns":[)" + repeat(R"({"role":"user","text":{"literal":"x"}})", 11) + "]}"),
       "components[0] has 11 turns (max 10)"},
      {"turn text over 8192 in all",
       doc(R"({"type":"chat","action":"ask","turns":[)" +
           repeat(R"({"role":"user","text":{"literal":")" + std::string(4096, 'a') + R"("}})", 2) +
           R"(,{"role":"user","text":{"literal":"a"}}]})"),
       "components[0] turn text is 8193 bytes in all (max 8192)"},
      {"a button's style", doc(R"({"type":"button","action":"go","label":{"literal":"Go"},"style":"huge"})"),
       "components[0] style \"huge\" must be primary, secondary or danger"},
      {"a button's action", doc(R"({"type":"button","action":"Go!","label":{"literal":"Go"}})"),
       "components[0] action \"Go!\" must match [a-z0-9][a-z0-9_]{0,63}"},
      {"item id", doc(R"({"type":"item_list","items":["ok","no way"]})"),
       "components[0]: an item id must match ^[A-Za-z0-9_.-]{1,64}$"},
  };
  // The view decoder takes documents only, so the redirect and the job in this table are refused
  // even though the route and the event belong to the plug-in.
  expectCases(cases, DecodeViewAnswer);
}

// The same field is refused in the table above, where uploads are off. Only the flag differs here,
// which shows that the context decides and not the JSON.
TEST(ViewAnswer, FileFieldsOnlyWhereThePageTakesUploads) {
  Context c = ctx();
  c.uploads = true;
  EXPECT_TRUE(DecodeViewAnswer(field(R"("kind":"file")"), c));
  // Even where uploads are allowed, a file field may not be prefilled, so a value next to the kind
  // is still an error.
  auto valued = DecodeViewAnswer(field(R"("kind":"file","value":"x")"), c);
  ASSERT_FALSE(valued);
  EXPECT_EQ(valued.error().message(), "components[0].fields[0] is a file field: it takes no value");
}

TEST(ActionAnswer, RedirectsAndJobsStayWithinThePlugin) {
  // The long event is "acme." plus 252 letters, 5 + 252 = 257 bytes, one past the limit of 256. An
  // event of another plug-in and one in a core namespace are refused with different messages.
  const Case cases[] = {
      {"own route", R"({"redirect":"/acme/report"})", ""},
      {"trailing slash", R"({"redirect":"/acme/report/"})", "redirect \"/acme/report/\" is not one of this plugin's own page routes"},
      {"with a query", R"({"redirect":"/acme/report?x=1"})",
       "redirect \"/acme/report?x=1\" is not one of this plugin's own page routes"},
      {"empty redirect", R"({"redirect":""})", "redirect \"\" is not one of this plugin's own page routes"},
      {"own event", R"({"job":{"event":"acme.report.build"}})", ""},
      {"another plug-in's event", R"({"job":{"event":"other.build"}})",
       "job event \"other.build\": outside the plugin's own namespace"},
      {"core event", R"({"job":{"event":"sale.completed"}})", "job event \"sale.completed\": in a core event namespace"},
      {"event of 257 bytes", R"({"job":{"event":"acme.)" + std::string(252, 'A') + R"("}})", "job event exceeds 256 bytes"},
      {"event member unknown", R"({"job":{"event":"acme.x","when":1}})", "answer json: unknown member \"when\""},
  };
  expectCases(cases, DecodeActionAnswer);
  auto job = DecodeActionAnswer(R"({"job":{"event":"acme.report.build"}})", ctx());
  // Must hold before the arrows below read the value, and it has to be ASSERT so that a refusal
  // ends the test there.
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_event, "acme.report.build");
  // An answer carries exactly one of the three outcomes, so a job leaves the document unset.
  EXPECT_FALSE(job->document);

  Context nobody = ctx();
  // Without an id there is no namespace to compare with, so the event is refused outright instead
  // of being let through unchecked.
  nobody.plugin_id.clear();
  auto unnamed = DecodeActionAnswer(R"({"job":{"event":"acme.x"}})", nobody);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "job answer: no plugin id to check the event namespace against");

  // A job's own result may not start a further job, although the same JSON shape is accepted from
  // an action.
  auto final_job = DecodeJobResult(R"({"job":{"event":"acme.x"}})", ctx());
  ASSERT_FALSE(final_job);
  EXPECT_EQ(final_job.error().message(), "this answer may not start a job");
  // A redirect to an own route remains allowed as a job's result, which sets this decoder apart
  // from the one for views.
  auto final_redirect = DecodeJobResult(R"({"redirect":"/acme/report"})", ctx());
  ASSERT_TRUE(final_redirect);
  EXPECT_EQ(final_redirect->redirect, "/acme/report");
}

// Looks at the decoded values that the tables do not inspect: cell text, money and the image made
// from the code's data.
TEST(ViewAnswer, KeepsWhatTheDrawingNeeds) {
  auto d = DecodeViewAnswer(doc(table(kTextCol + "," + kMoneyCol, R"(["<script>",{"minor":-250,"currency":"EUR"}])") + "," +
                                R"({"type":"qr","data":"hello"})"),
                            ctx());
  // The components are indexed next, so both a refusal and a wrong count have to stop the test
  // here.
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->components.size(), 2u);
  const Component& t = d->components[0];
  // The text comes out exactly as sent, with no escaping, so whatever draws it has to treat it as
  // plain text and not as markup.
  EXPECT_EQ(t.rows[0][0].text, "<script>");
  // A money cell may be negative, unlike the value of a money form field, where -1 is refused.
  EXPECT_EQ(t.rows[0][1].money.minor, -250);
  EXPECT_EQ(t.rows[0][1].money.currency, "EUR");
  // 4 px a module: a version 1 code is 21 modules and 8 of quiet zone.
  const std::string& png = d->components[1].png;
  // A PNG opens with 8 signature bytes, then 8 bytes of length and type for the header chunk, then
  // the width in bytes 16 to 19 and the height in bytes 20 to 23. More than 24 bytes therefore
  // makes the reads below stay in range.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The cast matters where char is signed: a byte of 0x80 or more would turn negative and spoil
  // the bits it is combined with.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(png[i]); };
  // The width is stored with its highest byte first. Here it is (21 + 8) * 4 = 116, so the four
  // bytes are 0, 0, 0 and 116. The sum holds only while the data is short enough for the smallest
  // code; a longer text than "hello" may need more modules and a wider image.
  EXPECT_EQ(byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19), (21 + 8) * 4);
}

}  // namespace
}  // namespace cv::pluginview

namespace cv::pluginview {
namespace {

// Builds one suggestion. The effect is a complete JSON object, which lets a case pass {} or both
// effects at once. The extra members sit between label and effect and need a leading comma, as the
// thumbnail cases show.
std::string pick(const std::string& effect, const std::string& extra = "") {
  return R"({"label":{"literal":"Cola"})" + extra + R"(,"effect":)" + effect + "}";
}
std::string basket(const std::string& members) { return pick(R"({"add_to_basket":{)" + members + "}}"); }
// Not to be confused with field above: this returns one suggestion for offer, while field returns
// a finished answer.
std::string fields(const std::string& members) { return pick(R"({"apply_fields":{)" + members + "}}"); }
// Wraps comma-joined suggestions into a complete answer. An empty string gives an empty list,
// which is refused because 1 to 20 items are required.
std::string offer(const std::string& items) { return doc(R"({"type":"suggestions","items":[)" + items + "]}"); }

// A seam narrows what an otherwise valid answer may hold. The redirect and the job used here are
// of the kind an action may normally give, so their refusal comes from the seam alone. Each seam
// also accepts a single effect: the basket for one, form fields for the other.
TEST(SeamAnswer, OnlyTextsNoticesAndSuggestionsWithTheSeamsOwnEffect) {
  // The constants are string views, which do not convert to std::string by themselves, hence the
  // explicit construction.
  const std::string kSell(kSeamSellIdentify), kForm(kSeamItemForm);
  const std::string P = "components[0].items[0]";
  // Quantities are judged as written, so 2.0 and 1e2 are refused although their values are whole.
  // When several form fields are wrong, the first name in byte order is reported: "barcode" comes
  // before "sku" even though the JSON lists "sku" first.
  struct SeamCase {
    const char* name;
    // Three strings in a row filled by position, so their order must match the rows. An empty seam
    // stands for a plug-in page, where suggestions are refused.
    std::string seam, raw, want;
  } cases[] = {
      {"text and notice", kSell, doc(R"({"type":"text","text":{"literal":"a"}},{"type":"notice","level":"info","text":{"literal":"b"}})"), ""},
      {"an unknown seam", "sell.other", doc(R"({"type":"text","text":{"literal":"a"}})"), "unknown seam \"sell.other\""},
      {"a redirect", kSell, R"({"redirect":"/acme/report"})", "a redirect is not allowed in the sell.identify seam"},
      {"a job", kForm, R"({"job":{"event":"acme.x"}})", "a job is not allowed in the item.form seam"},
      {"a table", kSell, doc(table(kTextCol, "")),
       "components[0]: a table component is not allowed in the sell.identify seam (text, notice and suggestions only)"},
      {"a button", kForm, doc(R"({"type":"button","action":"go","label":{"literal":"Go"}})"),
       "components[0]: a button component is not allowed in the item.form seam (text, notice and suggestions only)"},
      {"suggestions on a plug-in page", "", offer(basket(R"("sku":"A1")")),
       "components[0]: suggestions only render in a core seam, not on a plugin page or slot"},
      {"twenty", kSell, offer(repeat(basket(R"("sku":"A1")"), 20)), ""},
      {"twenty-one", kSell, offer(repeat(basket(R"("sku":"A1")"), 21)), "components[0] has 21 items (1..20)"},
      {"none", kSell, offer(""), "components[0] has 0 items (1..20)"},
      {"apply_fields in sell.identify", kSell, offer(fields(R"("name":"x")")),
       P + ".effect apply_fields is not allowed in the sell.identify seam"},
      {"add_to_basket in item.form", kForm, offer(basket(R"("sku":"A1")")),
       P + ".effect add_to_basket is not allowed in the item.form seam"},
      {"both effects", kSell, offer(pick(R"({"add_to_basket":{"sku":"A"},"apply_fields":{}})")),
       P + ".effect must have exactly one of add_to_basket or apply_fields"},
      {"no effect", kSell, offer(pick("{}")), P + ".effect must have exactly one of add_to_basket or apply_fields"},
      {"a SKU of 128 bytes", kSell, offer(basket(R"("sku":")" + std::string(128, 'a') + "\"")), ""},
      {"a SKU of 129 bytes", kSell, offer(basket(R"("sku":")" + std::string(129, 'a') + "\"")),
       P + ".effect.add_to_basket sku exceeds 128 bytes"},
      {"an empty SKU", kSell, offer(basket(R"("sku":"")")), P + ".effect.add_to_basket sku must not be empty"},
      {"a trailing space", kSell, offer(basket(R"("sku":"A1 ")")),
       P + ".effect.add_to_basket sku must not have leading or trailing space"},
      {"a tab inside", kSell, offer(basket(R"("sku":"A\t1")")),
       P + ".effect.add_to_basket sku must not contain control characters"},
      {"a C1 control", kSell, offer(basket(R"("sku":"A\u0085")")),
       P + ".effect.add_to_basket sku must not contain control characters"},
      {"qty null", kSell, offer(basket(R"("sku":"A","qty":null)")), ""},
      {"qty 999", kSell, offer(basket(R"("sku":"A","qty":999)")), ""},
      {"qty 1000", kSell, offer(basket(R"("sku":"A","qty":1000)")), P + ".effect.add_to_basket qty must be an integer 1..999"},
      {"qty 0", kSell, offer(basket(R"("sku":"A","qty":0)")), P + ".effect.add_to_basket qty must be an integer 1..999"},
      {"qty -1", kSell, offer(basket(R"("sku":"A","qty":-1)")), P + ".effect.add_to_basket qty must be an integer 1..999"},
      {"qty 2.0", kSell, offer(basket(R"("sku":"A","qty":2.0)")), P + ".effect.add_to_basket qty must be an integer 1..999"},
      {"qty 1e2", kSell, offer(basket(R"("sku":"A","qty":1e2)")), P + ".effect.add_to_basket qty must be an integer 1..999"},
      {"qty as text", kSell, offer(basket(R"("sku":"A","qty":"2")")), P + ".effect.add_to_basket qty must be an integer 1..999"},
      {"a price", kForm, offer(fields(R"("price":1999,"name":null)")), ""},
      {"a price with a fraction", kForm, offer(fields(R"("price":19.99)")),
       P + ".effect.apply_fields.price must be a non-negative integer amount in minor units"},
      {"a negative price", kForm, offer(fields(R"("price":-5)")),
       P + ".effect.apply_fields.price must be a non-negative integer amount in minor units"},
      {"a price as text", kForm, offer(fields(R"("price":"1999")")),
       P + ".effect.apply_fields.price must be a non-negative integer amount in minor units"},
      {"a price past the bound", kForm, offer(fields(R"("price":100000000001)")),
       P + ".effect.apply_fields.price must be a whole number of minor units from 0 to 100000000000"},
      {"no field", kForm, offer(fields("")), P + ".effect.apply_fields must set at least one field"},
      {"a field off the list", kForm, offer(fields(R"("colour":"red")")),
       P + ".effect.apply_fields field \"colour\" is not on the item form's allow-list (name, sku, barcode, category, price)"},
      {"the first failing name in byte order", kForm, offer(fields(R"("sku":1,"barcode":2)")),
       P + ".effect.apply_fields.barcode must be a string"},
      {"a thumbnail", kSell, offer(pick(R"({"add_to_basket":{"sku":"A"}})", R"(,"thumbnail":"cola_1.v-2.png")")), ""},
      {"a thumbnail in capitals", kSell, offer(pick(R"({"add_to_basket":{"sku":"A"}})", R"(,"thumbnail":"Cola.png")")),
       P + ".thumbnail must be the name of one of your blobs ([a-z0-9._-], 1–128 characters)"},
      {"a device name", kSell, offer(pick(R"({"add_to_basket":{"sku":"A"}})", R"(,"thumbnail":"com1.png")")),
       P + ".thumbnail must be the name of one of your blobs ([a-z0-9._-], 1–128 characters)"},
      {"a thumbnail of 129", kSell,
       offer(pick(R"({"add_to_basket":{"sku":"A"}})", R"(,"thumbnail":")" + std::string(129, 'a') + "\"")),
       P + ".thumbnail must be the name of one of your blobs ([a-z0-9._-], 1–128 characters)"},
  };
  for (const auto& c : cases) {
    Context cx = ctx();
    // Set on a fresh context each time, so one case's seam cannot carry over to the next. The
    // shared loop cannot do this, as it decodes with the unchanged baseline.
    cx.seam = c.seam;
    // Uses the action decoder, which accepts redirects and jobs outside a seam. The view decoder
    // refuses both anyway, so it could not show the seam's own rule at work.
    auto got = DecodeActionAnswer(c.raw, cx);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
    } else {
      // Here ASSERT ends the whole test, so after one wrongly accepted case the later rows are not
      // run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace cv::pluginview
