// The directive dispatcher and its payload readers as the cloud meets them:
// one table of (kind, payload) with the refusal or the call it makes.
#include <gtest/gtest.h>

#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/agent/fake_services_test.h"
#include "internal/cloud/change_events.h"
#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::cloudsync {
namespace {

using fakes::Calls;
using fakes::list;

// The tweak of a case: what this till lacks, or what the fakes answer.
using Tweak = void (*)(Services&, Calls&);

// Builds the list "b0" to "b(n-1)" in the shape the id-list fields expect: a JSON string whose
// text is itself a JSON array. The result carries its own outer quotes, so it is spliced straight
// after a key. ids(2) gives "[\"b0\",\"b1\"]", quotes and backslashes included.
std::string ids(int n) {
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < n; ++i) a.push_back("b" + std::to_string(i));
  // Two dumps on purpose: the inner one turns the array into text, the outer one quotes and
  // escapes that text as a JSON string. With a single dump the payload would hold a bare array,
  // and the 201-id row would then be refused for its shape, leaving the length limit untested.
  return nlohmann::json(a.dump()).dump();
}
// Repeats one object n times and dumps the array once, so the payload holds a real JSON array.
// That is the form print_report takes for kpis and rows, where the text "[]" is refused; the id
// lists work the other way round.
std::string objects(const char* item, int n) {
  nlohmann::json a = nlohmann::json::array();
  // Parsing makes each element an object. Pushing the raw text would produce an array of strings.
  // Malformed item text throws here, before any row runs.
  for (int i = 0; i < n; ++i) a.push_back(nlohmann::json::parse(item));
  return a.dump();
}

// One row of the table, filled by position. status, message and call are all strings, so swapping
// two of them still compiles and shows up only as a failed expectation.
struct Case {
  const char* kind;
  std::string payload;
  // Two applied rows expect other text: set_setting gives "done" when the fake answers with an
  // empty string, and import_customers gives "3 rows".
  std::string status, message;  // message for "applied" is "ok"
  // The text the fake records for its callback, compared exactly. In it "-" stands for a field the
  // payload left out and '' for one sent as an empty string, so a row can tell "leave alone" from
  // "set to empty": compare name=- with name='' among the update and save rows.
  std::string call;             // empty: no callback was called
  // A plain function pointer, so a row's lambda cannot capture anything; it works through its two
  // arguments. Rows that leave it off get null and run with the recording services unchanged.
  Tweak tweak = nullptr;
};

// Runs every row through apply and compares three things: status, message and the recorded call.
// The expectations do not abort, so one wrong row still lets the later ones report. When adding a
// refusal row, leave its call empty, which also checks that the bad payload got no further than
// the reader.
TEST(PayloadDecoders, EachKindReadsItsPayloadOrRefusesWithItsText) {
  const std::string F = "failed", A = "applied";
  // The shared tail of the refusal for an amount out of range; rows put "bad options: " or
  // "invalid options: " and the field name before it, depending on the kind. 100000000001 is one
  // past the upper end and gets this text, while 40.5 is refused as plain "bad options" because it
  // is no whole number at all.
  const std::string bound = "must be a whole number of minor units from -100000000000 to 100000000000";
  // Many rows sit on both sides of a limit: 9007199254740992 passes as a number and the next
  // integer does not; 200 ids pass and 201 do not. Others fix which check wins: save_item with an
  // empty payload and no Catalogue reports the missing support, not the missing id. Backslashes
  // inside a raw string belong to the JSON, so "[\"b\"]" is text holding a list. For print_report,
  // 35 rows are cut to 30, and the 5 dropped join the 5 already counted to give truncated=10.
  const Case cases[] = {
      // Integers: a fraction is cut, text is read, the sign and type are checked.
      {"set_price", R"({"item_id":" i1 ","price_minor":12.9})", A, "ok", "SetPrice i1 12"},
      {"set_price", R"({"item_id":"i1","price_minor":"12"})", A, "ok", "SetPrice i1 12"},
      {"set_price", R"({"item_id":"i1","price_minor":-1})", F, "missing or invalid price_minor", ""},
      {"set_price", R"({"item_id":"i1","price_minor":true})", F, "missing or invalid price_minor", ""},
      {"set_price", R"({"item_id":"  ","price_minor":1})", F, "missing item_id", ""},
      // optInt: whole numbers up to 2^53 as numbers, any 64-bit integer as text.
      {"save_item", R"({"id":"a","price_minor":9007199254740992})", A, "ok",
       "SaveItem a create=false name=- price=9007199254740992 type=- active=- weighed=- barcodes=- groups=- net=-/- clear=false"},
      {"save_item", R"({"id":"a","price_minor":9007199254740993})", F, "bad price_minor", ""},
      {"save_item", R"({"id":"a","price_minor":"10000000000000000"})", A, "ok",
       "SaveItem a create=false name=- price=10000000000000000 type=- active=- weighed=- barcodes=- groups=- net=-/- clear=false"},
      {"save_item", R"({"id":"a","price_minor":1e16})", F, "bad price_minor", ""},
      {"save_item", R"({"id":"a","price_minor":"12.9"})", F, "bad price_minor", ""},
      {"save_item", R"({"id":"a","price_minor":12.5})", F, "bad price_minor", ""},
      {"save_item", R"({"id":"a","price_minor":null})", F, "bad price_minor", ""},
      // optBool: a boolean, or boolean text.
      {"save_item", R"({"id":"a","active":"T","is_weighed":" False ","create":"1"})", A, "ok",
       "SaveItem a create=true name=- price=- type=- active=1 weighed=0 barcodes=- groups=- net=-/- clear=false"},
      {"save_item", R"({"id":"a","active":"yes"})", F, "bad active", ""},
      {"save_item", R"({"id":"a","is_weighed":1})", F, "bad is_weighed", ""},
      {"save_item", R"({"id":"a","name":null})", F, "bad name", ""},
      // optIDs: a string holding a list of at most 200 strings.
      {"save_item", R"({"id":"a","barcodes":"[]","modifier_group_ids":"[\" g \",\"g\"]"})", A, "ok",
       "SaveItem a create=false name=- price=- type=- active=- weighed=- barcodes=[] groups=[g,g] net=-/- clear=false"},
      {"save_item", R"({"id":"a","barcodes":"null"})", F, "bad barcodes", ""},
      {"save_item", R"({"id":"a","barcodes":["a"]})", F, "bad barcodes", ""},
      {"save_item", R"({"id":"a","barcodes":"[1]"})", F, "bad barcodes", ""},
      {"save_item", R"({"id":"a","barcodes":)" + ids(201) + "}", F, "bad barcodes", ""},
      {"save_item", R"({"id":"a","item_type":""})", A, "ok",
       "SaveItem a create=false name=- price=- type='' active=- weighed=- barcodes=- groups=- net=-/- clear=false"},
      {"save_item", R"({"id":"a","item_type":"service"})", F, "bad item_type", ""},
      {"save_item", R"({"name":"x"})", F, "missing id", ""},
      {"save_item", "{}", F, "save_item is not supported on this till", "", [](Services& s, Calls&) { s.Catalogue = nullptr; }},
      {"set_net_quantity", R"({"id":"a","clear":true,"net_quantity_unit":""})", F,
       "net_quantity_value and clear cannot both be set", ""},
      {"set_net_quantity", R"({"id":"a","clear":"yes"})", F, "bad clear", ""},
      {"set_net_quantity", R"({"id":"a","net_quantity_unit":"g"})", F, "missing net_quantity_value", ""},
      {"set_net_quantity", R"({"id":"a","net_quantity_value":"250","net_quantity_unit":" "})", F,
       "missing net_quantity_unit", ""},
      {"set_net_quantity", R"({"id":"a","net_quantity_value":250,"net_quantity_unit":"g"})", A, "ok",
       "SaveItem a create=false name=- price=- type=- active=- weighed=- barcodes=- groups=- net=250/'g' clear=false"},
      // Orders: trimmed before the comparison, every id once.
      {"set_category_order", R"({"category_ids":"[\" a\",\"a\"]"})", F, "duplicate category id a", ""},
      {"set_category_order", R"({"category_ids":"[\"a\",\" \"]"})", F, "blank category id", ""},
      {"set_category_order", R"({"category_ids":"[]"})", F, "missing category_ids", ""},
      {"set_category_order", R"({"category_ids":["a"]})", F, "bad category_ids", ""},
      {"set_category_order", R"({"category_ids":"[\"b\",\"a\"]"})", A, "ok", "SetCategoryOrder [b,a]"},
      {"save_category", R"({"id":"c","station_ids":)" + ids(200) + "}", A, "ok",
       "SaveCategory c name=- stations=" + [] {
         // Called on the spot, because the row needs an expression here. It rebuilds the names
         // from ids(200) as a plain vector, so the expected text comes from the fakes' own list
         // formatter and not from the payload's escaped string.
         std::vector<std::string> v;
         // Prefix, count and order have to match ids(200) above; a change to the naming there
         // needs the same change here.
         for (int i = 0; i < 200; ++i) v.push_back("b" + std::to_string(i));
         return list(v);
       }()},
      {"save_option_set", R"({"id":"s","values":"[{\"id\":\" v1 \",\"value\":\"Red\",\"x\":1}]"})", A, "ok",
       "SaveOptionSet s values=v1=Red;"},
      {"save_option_set", R"({"id":"s","values":"null"})", F, "bad values", ""},
      {"save_modifier_group", R"({"id":"g","min_select":2147483648})", F, "bad min_select", ""},
      {"save_modifier_group",
       R"({"id":"g","max_select":"3","options":"[{\"id\":\"o\",\"name\":\" Oat \",\"price_delta_minor\":40}]","attach_item_ids":"[\"i\"]"})",
       A, "ok", "SaveModifierGroup g min=- max=3 options=o:Oat:40:true; attach=[i]"},
      {"save_modifier_group", R"({"id":"g","options":"[{\"id\":\"o\",\"active\":\"no\"}]"})", F, "bad options", ""},
      // An option's change of price is money: read within the one bound on amounts.
      {"save_modifier_group", R"({"id":"g","options":"[{\"id\":\"o\",\"price_delta_minor\":9223372036854775807}]"})",
       F, "bad options: price_delta_minor " + bound, ""},
      {"save_modifier_group", R"({"id":"g","options":"[{\"id\":\"o\",\"price_delta_minor\":100000000001}]"})", F,
       "bad options: price_delta_minor " + bound, ""},
      {"save_modifier_group", R"({"id":"g","options":"[{\"id\":\"o\",\"price_delta_minor\":40.5}]"})", F,
       "bad options", ""},
      {"update_category", R"({"id":"c"})", F, "nothing to update", ""},
      {"update_category", R"({"id":"c","name":5})", F, "bad name", ""},
      {"update_category", R"({"id":"c","name":""})", A, "ok", "UpdateCategory c name='' color=- groups=-"},
      {"update_category", R"({"id":"c","modifier_group_ids":"x"})", F, "bad modifier_group_ids", ""},
      {"upsert_modifier_group", R"({"name":"Milk","required":"true","min_select":0,"max_select":"2","options":" [{\"name\":\" Oat\",\"price_delta_minor\":30}] "})",
       A, "ok", "UpsertModifierGroup '' Milk false 0-2 Oat:30;"},
      {"upsert_modifier_group", R"({"name":"Milk","min_select":0})", F, "missing or invalid min_select/max_select", ""},
      {"upsert_modifier_group",
       R"({"name":"Milk","min_select":0,"max_select":1,"options":"[{\"name\":\"Oat\",\"price_delta_minor\":9223372036854775807}]"})",
       F, "invalid options: price_delta_minor " + bound, ""},
      {"set_quick_button_layout", R"({"barcodes":["1","2"]})", F, "missing barcodes", ""},
      {"set_quick_button_layout", R"({"barcodes":"[\" \", \"\"]"})", F, "missing barcodes", ""},
      {"set_quick_button_layout", R"({"barcodes":"[\" 1 \",\"\",\"2\"]"})", A, "ok", "SetQuickButtonLayout [1,2]"},
      {"set_till_setting", R"({"key":"printer.width","value":"42","expect":5})", F, "expect must be a string", ""},
      {"set_till_setting", R"({"key":"printer.width","value":" 42","expect":" 32 "})", A, "ok",
       "SetTillSetting printer.width=42 expect=' 32 '"},
      {"set_setting", R"({"value":"x"})", F, "missing setting key", ""},
      {"set_setting", R"({"key":"store.name"})", A, "done", "SetSetting store.name=",
       [](Services&, Calls& c) { c.answer = ""; }},
      {"set_register_location", R"({"register_id":"r"})", F, "missing location_id", ""},
      {"set_register_location", R"({"register_id":"r","location_id":5})", F, "invalid location_id", ""},
      {"set_register_location", R"({"register_id":"r","location_id":""})", A, "ok", "SetRegisterLocation r ''"},
      // Stock: the mode, the type, the cost and the sign, in that order.
      {"adjust_stock", R"({"mode":"count","item_id":"i","target":5})", F,
       "adjust_stock count mode is not supported on this till", "", [](Services& s, Calls&) { s.Stock = nullptr; }},
      {"adjust_stock", R"({"mode":"Count","item_id":"i"})", F, "unsupported adjust_stock mode", ""},
      {"adjust_stock", R"({"mode":"delta","item_id":"i","qty_delta":"-2.5","reason":" lost "})", A, "ok",
       "AdjustStock i   -2.5 lost"},
      {"adjust_stock", R"({"item_id":"i","qty_delta":0})", F, "missing or zero qty_delta", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":0.0005})", F, "qty_delta has more than 3 decimals", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":"-1.0004"})", F, "qty_delta has more than 3 decimals", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":"nan"})", F, "missing or zero qty_delta", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":"inf"})", F, "missing or zero qty_delta", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":99999999999})", F, "qty_delta must be from -1000000 to 1000000", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":"-1000001"})", F, "qty_delta must be from -1000000 to 1000000", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":1,"variant_id":7})", F, "invalid variant_id", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":1,"type":"Receive"})", F, "unsupported adjust_stock type", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":1,"type":"adjust","cost_price":0})", F, "invalid cost_price", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":1,"type":"receive","cost_price":12.5})", F, "invalid cost_price", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":1,"type":"receive","cost_price":null})", F, "invalid cost_price", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":2,"type":"receive","cost_price":1250})", A, "ok",
       "ReceiveStock i 2 cost=1250"},
      {"adjust_stock", R"({"item_id":"i","qty_delta":"-2.5","type":"receive"})", F,
       "a stock receipt needs a quantity above zero", ""},
      {"adjust_stock", R"({"item_id":"i","qty_delta":1,"type":"receive"})", F,
       "adjust_stock is not supported on this till", "", [](Services& s, Calls&) { s.Stock = nullptr; }},
      {"adjust_stock", R"({"mode":"count","item_id":"i","target":"5","counted_at":"2026-12-19T10:00:00Z"})", F,
       "missing or invalid target", ""},
      {"adjust_stock", R"({"mode":"count","item_id":"i","target":1000000.5,"counted_at":"2026-12-19T10:00:00Z"})", F,
       "missing or invalid target", ""},
      {"adjust_stock", R"({"mode":"count","item_id":"i","target":1000000,"counted_at":"yesterday"})", F,
       "missing or invalid counted_at", ""},
      {"adjust_stock", R"({"mode":"count","item_id":"i","target":1000000,"counted_at":" 2026-12-19T11:00:00+01:00"})",
       A, "ok", "CountStock i 1000000 2026-12-19T10:00:00Z"},
      // Users and roles.
      {"save_user", R"({"user_id":"u"})", F, "nothing to update", ""},
      {"save_user", R"({"user_id":"u","active":false})", F, "bad active", ""},
      {"save_user", R"({"user_id":"u","pin_sealed":""})", F, "bad pin_sealed", ""},
      {"save_user", R"({"user_id":"u","username":""})", A, "ok", "SaveUser u username='' active=- pin=-"},
      {"set_user_pin", R"({"user_id":"u"})", F, "missing pin_sealed", ""},
      {"set_user_pin", R"({"user_id":"u","pin_sealed":" "})", F, "missing pin_sealed", ""},
      {"set_user_pin", R"({"user_id":"u","pin_sealed":"v1.x"})", A, "ok", "SetUserPIN u 'v1.x'"},
      {"deactivate_user", R"({"user_id":"u","pin_sealed":5})", F, "bad pin_sealed", ""},
      {"deactivate_user", R"({"user_id":"u","pin_sealed":"v1.x"})", A, "ok", "DeactivateUser u pin=-"},
      {"save_role", R"({"role":"r","label":"","grants":"[\" sell \",\"sell\",\"refund\"]"})", A, "ok",
       "SaveRole r label='' grants=[sell,refund]"},
      {"save_role", R"({"role":"r","label":"L","grants":"[\"sell\",\"\"]"})", F, "bad grants", ""},
      {"save_role", R"({"role":"r","label":"L","grants":)" + ids(1001) + "}", F, "bad grants", ""},
      {"save_role", R"({"role":"r","grants":"[]"})", F, "missing label", ""},
      {"delete_role", R"({"role":"r"})", A, "ok", "DeleteRole r"},
      {"delete_role", R"({"label":"r"})", F, "missing role", ""},
      // Report printing and customer imports.
      {"print_report", R"({"kpis":)" + objects(R"({"label":"a","value":"1"})", 12) + "}", A, "ok",
       "PrintReport kpis=8 rows=0 truncated=0"},
      {"print_report", R"({"rows":)" + objects(R"({"label":"a","values":["1"]})", 35) + R"(,"truncated_count":5})", A,
       "ok", "PrintReport kpis=0 rows=30 truncated=10"},
      {"print_report", R"({"kpis":"[]"})", F, "bad print_report payload: kpis", ""},
      {"print_report", R"({"truncated_count":-1})", F, "bad print_report payload: truncated_count", ""},
      {"import_customers", R"({"job_id":"j","sealed":"s","chunk_index":"3"})", F, "invalid chunk_index", ""},
      {"import_customers", R"({"job_id":"j","sealed":"s","chunk_index":2.5})", F, "invalid chunk_index", ""},
      {"import_customers", R"({"job_id":"j","sealed":"s","chunk_index":100000})", A, "3 rows", "ImportCustomers j 100000"},
      {"import_customers", R"({"job_id":"j","chunk_index":1})", F, "import_customers is not supported on this till", "",
       [](Services& s, Calls&) { s.People = nullptr; }},
      // The kind itself.
      {"set_pric", R"({})", F, "unknown directive type set_pric", ""},
      {"set_quick_button_layout_x", R"({})", F, "unknown directive type set_quick_button_layout_x", ""},
      {"set_quick_button_layout_xx", R"({})", F, "unknown directive type set_quick_button_layout_xx", ""},
      {"kiosk_unlock", R"({"device_id":"d"})", A, "ok", "KioskUnlock d-1 owner@shop"},
  };
  // One database serves the whole table, so nothing resets it between rows. Write a row so that
  // its result does not depend on what an earlier one left behind.
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  for (const Case& c : cases) {
    // A new recorder for each row keeps the previous row's call from showing up in this one.
    // Without it, a refusal that expects an empty call would see the last applied row's text.
    auto calls = std::make_shared<Calls>();
    Services services = fakes::Recording(calls);
    // Has to come after the services are built and before apply, since it may remove a service or
    // change the fake's answer. Both objects are local to the row, so the change ends with it.
    if (c.tweak) c.tweak(services, *calls);
    // The ID and CreatedBy are part of the kiosk_unlock row's expected call, "KioskUnlock d-1
    // owner@shop", so changing them here means changing that row. All rows share the ID d-1 and
    // still expect their own callbacks, so apply must not answer from an earlier result for the
    // same ID. A payload that is not valid JSON throws and ends the test.
    directive d{.ID = "d-1", .Type = c.kind, .Payload = json::parse(c.payload), .CreatedBy = "owner@shop"};
    outcome out = apply(ctx, &fx->db(), d, services);
    // Names the failing row by kind and payload. The cut at 120 characters matters for generated
    // lists, where 1001 ids would otherwise fill the output.
    std::string label = std::string(c.kind) + " " + c.payload.substr(0, 120);
    // The message is printed with a status mismatch because it tells why the directive was
    // refused.
    EXPECT_EQ(out.status, c.status) << label << ": " << out.message;
    EXPECT_EQ(out.message, c.message) << label;
    EXPECT_EQ(calls->last, c.call) << label;
  }
}

// Two separate paths to a failed outcome: in the first the payload is good and the callback
// refuses, in the second the payload is bad and the callback must stay untouched.
TEST(PayloadDecoders, AFailingCallbackIsTheOutcomeAndABadChannelOrderReachesNoCallback) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  // Replaces RenameItem alone and keeps the base fake's behaviour for the rest of the catalogue.
  struct Refusing : fakes::FakeCatalogue {
    using FakeCatalogue::FakeCatalogue;
    Text RenameItem(const Context&, Q, const std::string&, const std::string&) override {
      // This text has to reach the outcome unchanged, with no prefix added by the dispatcher.
      return Fail(Error("item x is not on this till"));
    }
  };
  // Just the catalogue is supplied, which is all rename_item needs; Channels is added to the same
  // object further down.
  Services s{.Catalogue = std::make_shared<Refusing>(std::make_shared<Calls>())};
  // Both required fields are present and well formed, so the failure can come from the callback
  // and not from the reader.
  auto out = apply(ctx, &fx->db(), {.ID = "d", .Type = "rename_item", .Payload = json::parse(R"({"item_id":"x","name":"n"})")}, s);
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.message, "item x is not on this till");
  bool called = false;
  // The fake would answer with success. If the bad order slipped through, the status would change
  // along with the flag.
  s.Channels = std::make_shared<fakes::FakeChannels>([&](const ChannelOrderDirective&) -> Text {
    called = true;
    return std::string("stored");
  });
  // The version is sent as the text "1", and the expected refusal calls it missing: a value of the
  // wrong type counts as absent here, unlike set_price, which reads "12" as a number. No database
  // is passed, so the refusal has to come from the payload alone.
  out = apply(ctx, nullptr, {.ID = "d", .Type = "channel_order", .Payload = json::parse(R"({"schema_version":"1"})")}, s);
  EXPECT_EQ(out.status, "failed") << "the cloud would deliver the same bytes again";
  EXPECT_EQ(out.message, "missing schema_version");
  EXPECT_FALSE(called);
}

// A till setting the plug-ins are asked about is checked before the
// directive's transaction opens: the check finds the database free to write
// (an ask inside the transaction would wait on the bus's own audit row), and
// its refusal is the stored result, with nothing written.
TEST(PayloadDecoders, ATillSettingIsPrecheckedBeforeItsTransactionAndItsRefusalStored) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  // A settings fake whose check does two jobs: it probes whether the database can be written at
  // that moment, and it refuses one chosen value.
  struct Prechecking : fakes::FakeSettings {
    // Keeps a reference to the database, not a copy, so the fixture must outlive this object. In
    // the test the fixture is declared first and therefore destroyed last.
    Prechecking(std::shared_ptr<Calls> calls, db::DB& db) : FakeSettings(std::move(calls)), db_(db) {}
    Status PrecheckTillSetting(const Context& c, const std::string& k, const std::string& v) override {
      auto writer = db_.Begin(c);
      // Overwritten by each check, so it describes the latest one; the test reads it before
      // sending the second directive.
      free_to_write = bool(writer);
      // The probe must be closed before returning. The directive opens its own transaction after
      // the check and would otherwise meet this one still open.
      if (writer) writer->Rollback().Ignore("the check's own probe");
      // One key and value pair is refused and the rest pass, so the two directives below differ in
      // their value and ID alone.
      if (k == "printer.receipt_policy" && v == "always") return Fail(Error("always is not permitted here"));
      return Ok();
    }
    db::DB& db_;
    // Starts false, so the expectation on it also fails if the check was never called.
    bool free_to_write = false;
  };
  auto calls = std::make_shared<Calls>();
  // Held by its own type so that the test can read free_to_write; the services share the same
  // object.
  auto settings = std::make_shared<Prechecking>(calls, fx->db());
  Services services{.Settings = settings};
  effectFlags flags;
  config::Config cfg;
  // Reads the result back from the database, since what was stored is the point of the test. The
  // return value has two layers, the lookup itself and the row it may have found, which is why
  // both are tested before Status is read.
  auto stored = [&](const char* id) { return cloud::DirectiveResultsRepo(fx->db()).Get(ctx, id); };

  // Goes through the handler and not apply, because the check before the transaction and the
  // storing of the result are what this test covers.
  handleGenericDirective(ctx, cfg, fx->db(), flags,
                         {.ID = "d-1", .Type = "set_till_setting",
                          .Payload = json::parse(R"({"key":"printer.receipt_policy","value":"always"})")},
                         services);
  EXPECT_TRUE(settings->free_to_write) << "no transaction of the directive's was open";
  auto refused = stored("d-1");
  // Fatal on purpose: the next lines dereference both layers.
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->Status, "failed");
  EXPECT_EQ((*refused)->Message, "always is not permitted here");
  EXPECT_EQ(calls->last, "") << "SetTillSetting never ran";

  // The same key with a permitted value, under a new ID so that its stored result is separate from
  // the refusal. It shows that the check lets a good value through to the callback.
  handleGenericDirective(ctx, cfg, fx->db(), flags,
                         {.ID = "d-2", .Type = "set_till_setting",
                          .Payload = json::parse(R"({"key":"printer.receipt_policy","value":"never"})")},
                         services);
  auto applied = stored("d-2");
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ((*applied)->Status, "applied");
  // The recorder is the one that was empty after the refusal, so this call belongs to d-2. The
  // payload has no "expect", which the fake records as "-".
  EXPECT_EQ(calls->last, "SetTillSetting printer.receipt_policy=never expect=-");
}

}  // namespace
}  // namespace cv::cloudsync
