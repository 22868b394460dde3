/*
 * Runs a small C guest against action_propose and view_query and checks both the codes it prints
 * and the rows left in the database. Some tests go through rt_->HandleEvent, which covers how an
 * operator is bound to an event; others hand a ready HostState to the line guest, which covers the
 * checks made inside one request. Denials are matched by their exact audit text, so rewording a
 * reason in the host code breaks these tests. Counts add up within a test, which makes the order
 * of its steps matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agentaction/agentaction.h"
#include "internal/coreviews/core_views.h"
#include "internal/plugins/job_call.h"
#include "internal/wasmrt/line_guest_test.h"
#include "internal/wasmrt/runtime_fixture_test.h"

namespace cv::wasmrt {
namespace {

// One action_propose per line, "<tool> <args> <cap>" ("-" for empty
// arguments, "long" for a name of 129 bytes, "big" for 32,769 bytes of
// arguments), or "view <name> <cap>" for a view_query; prints the result and
// what fits of the answer. Run for "ui.action.ask" it proposes the stock
// adjustment named in its event document.
const char* kAgentGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(action_propose) int action_propose(const char*, int, const char*, int, char*, int);
CV(view_query) int view_query(const char*, int, const char*, int, char*, int);
static char line[1024], out[256], big[40000], in[4096];
int main(int argc, char **argv) {
  memset(big, ' ', sizeof big);
  big[0] = '{'; big[32768] = '}';
  if (argc > 1 && strcmp(argv[1], "ui.action.ask") == 0) {
    size_t n = fread(in, 1, sizeof in - 1, stdin);
    in[n] = 0;
    const char *args = "{\"changes\":[{\"item_id\":\"item-1\",\"delta\":5}]}";
    int rc = action_propose("stock.adjust.v1", 15, args, (int)strlen(args), out, sizeof out);
    printf("%d %.*s", rc, rc > 0 ? rc : 0, out);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "plugin.button.pressed") == 0) {
    printf("%d", action_propose("stock.adjust.v1", 15, "{}", 2, out, sizeof out));
    return 0;
  }
  while (fgets(line, sizeof line, stdin)) {
    char tool[256] = {0}, args[700] = {0};
    int cap = 0, rc;
    if (sscanf(line, "%255s %699s %d", tool, args, &cap) != 3) return 2;
    if (strcmp(tool, "view") == 0) rc = view_query(args, (int)strlen(args), "", 0, out, cap);
    else if (strcmp(tool, "long") == 0) rc = action_propose(big, 129, "{}", 2, out, cap);
    else if (strcmp(args, "big") == 0) rc = action_propose(tool, (int)strlen(tool), big, 32769, out, cap);
    else rc = action_propose(tool, (int)strlen(tool), args, strcmp(args, "-") ? (int)strlen(args) : 0, out, cap);
    printf("%d", rc);
    if (rc > 0) printf(" %.*s", rc < cap ? rc : cap, out);
    printf("\n");
  }
  return 0;
}
)";

class ActionProposeTest : public RuntimeTest {
 protected:
  // This hides the base class's function of the same name, so it has to call that one itself. The
  // guest is compiled once and its bytes are kept in a static pointer for all tests of the suite.
  static void SetUpTestSuite() {
    RuntimeTest::SetUpTestSuite();
    if (!agent_) agent_ = new std::string(wasm::testing::WasiC(kAgentGuest, nullptr));
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    rt_->SetDB(db_);
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u-man', 'm', 'Manager', 'manager'), "
         "('u-cash', 'c', 'Cashier', 'cashier')");
    // The grants leave out the catalogue on purpose, for the step that expects a refusal there.
    // Settings are granted so that the additional till's rule, which is asked after the grant and
    // role checks, is what refuses them.
    Install("acme", *agent_, {"ui.action.ask", "plugin.button.pressed"},
            {"events:receive", "ai.agent", "ai.tools.write:stock", "ai.tools.write:settings", "view:sales"});
    Manifest(R"(["events:receive","ai.agent","ai.tools.write:stock","ai.tools.write:settings","view:sales"])");
    ASSERT_TRUE(rt_->Load("acme", "1.0.0", (std::filesystem::path(paths::Plugins()) / "acme/1.0.0/plugin.wasm").string()));
  }
  // Overwrites the installed manifest, from which declaresAgent takes the declared permissions. A
  // test can call it again to change what the plug-in declares while it stays loaded. The stream
  // is a temporary, so the file is closed by the time this returns.
  void Manifest(const std::string& permissions) {
    std::ofstream(std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0" / "manifest.json")
        << R"({"id":"acme","name":"Acme","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
        << R"("views_used":["shop.context.v1","sales.by_day.v1"],"permissions":)" << permissions << "}";
  }
  // The line guest run as one call of st.
  std::vector<std::string> Lines(HostState& st, const std::vector<std::string>& lines) {
    // The module is compiled on first use and shared by later calls. All lines run against the
    // same st, so a kept answer and the request's limits carry over from one line to the next.
    static auto m = testing::CompileC(kAgentGuest);
    return testing::RunLines(*m, &st, lines);
  }
  // The operator is bound directly, without AskOperatorFor, and with a null Live, so
  // askingOperator does no session test for these states.
  HostState State(agentaction::Operator op, bool read_only = false) {
    HostState st;
    st.pluginID = "acme";
    st.db = &DB();
    st.dbOwner = db_;
    st.ctx = ctx_;
    st.op = std::make_shared<const agentaction::BoundOperator>(agentaction::BoundOperator{op, nullptr, read_only});
    return st;
  }
  // Compares the whole reason, including the "action_propose " prefix that the host puts before
  // it, and counts matching rows from the test so far.
  int64_t Denials(const std::string& reason) {
    return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND "
                 "json_extract(data_json, '$.reason') = ?",
                 reason);
  }
  static std::string* agent_;
};
std::string* ActionProposeTest::agent_ = nullptr;

// It must contain no whitespace: the guest splits its line with sscanf, and a space would end the
// arguments early.
const std::string kAdjust = R"({"changes":[{"item_id":"item-1","delta":5}]})";

TEST_F(ActionProposeTest, AProposalThroughTheRuntimeWaitsForTheManager) {
  agentaction::OperatorScope scope(ctx_, {"u-man", "manager", "sess-1", "req-1"});
  auto out = rt_->HandleEvent(scope.ctx(), "acme", 0ns, Ev("ui.action.ask"));
  ASSERT_TRUE(out) << out.error();
  // The guest prints the length and then the answer. 13 bytes of {"proposal":" plus a 32-character
  // id plus the closing quote and brace make 47.
  ASSERT_EQ(out->substr(0, 3), "47 ") << *out;
  std::string id = nlohmann::json::parse(out->substr(3))["proposal"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action.proposed' AND "
                  "json_extract(data_json, '$.proposal') = ? AND actor_id = 'u-man'",
                  id),
            1);

  // Only its own operator's sign-in takes it; then it applies once.
  EXPECT_FALSE(agentaction::Proposals().Take(ctx_, db_, id, "u-man", "sess-2"));
  // The attempt with another session must leave the proposal in place, or this one would fail. A
  // successful Take removes it, which is why the same call returns nothing further down.
  auto p = agentaction::Proposals().Take(ctx_, db_, id, "u-man", "sess-1");
  ASSERT_TRUE(p);
  auto r = agentaction::Apply(*p->Act, ctx_, DB(), p->Args, p->State, nullptr, "u-man");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE type = 'adjust' AND quantity = 5"), 1);
  EXPECT_FALSE(agentaction::Proposals().Take(ctx_, db_, id, "u-man", "sess-1"));

  // The same plug-in run for a button press has no operator to act for.
  auto sale = rt_->HandleEvent(scope.ctx(), "acme", 0ns, Ev("plugin.button.pressed"));
  ASSERT_TRUE(sale) << sale.error();
  EXPECT_EQ(*sale, "-2");
  // Checked before the two asks below, because they are refused for the same reason and would
  // raise the count.
  EXPECT_EQ(Denials("action_propose outside an operator's ui ask"), 1);
  // Nor does a relayed ask, nor one without the scope.
  EXPECT_EQ(rt_->HandleEvent(scope.ctx(), "acme", 0ns, Ev("ui.action.ask", "{}", 1)).value_or(""), "-2");
  EXPECT_EQ(rt_->HandleEvent(ctx_, "acme", 0ns, Ev("ui.action.ask")).value_or(""), "-2");
}

// A long job's asks carry the operator only with the check of their sign-in,
// and only while it holds; a read-only operator never proposes.
TEST_F(ActionProposeTest, ALongJobActsForItsOperatorWhileTheSignInHolds) {
  // answer is compared as a prefix, since the id in a successful answer differs on each run. An
  // empty denial means that no refusal is expected. A null live stands for an operator bound
  // without a sign-in check.
  struct Case {
    const char* name;
    std::function<bool(const Context&)> live;
    bool read_only;
    std::string answer, denial;
  } cases[] = {
      {"signed in", [](const Context&) { return true; }, false, "47 ", ""},
      {"signed out", [](const Context&) { return false; }, false, "-2", "action_propose the operator's session has ended"},
      {"no sign-in check", nullptr, false, "-2", "action_propose outside an operator's ui ask"},
      {"read-only", [](const Context&) { return true; }, true, "-2",
       "action_propose from a read-only operator (camera identify job)"},
  };
  for (const Case& c : cases) {
    // The job scope is what makes this a long job, so AskOperatorFor insists on a Live check here.
    // With a null one it binds no operator, and the denial reads "outside an operator's ui ask"
    // instead of naming an ended session.
    plugins::JobCallScope job(ctx_, plugins::JobCall{.Deadline = std::chrono::seconds(30)});
    agentaction::OperatorScope op(job.context(), {"u-man", "manager", "sess-job", std::string("req-") + c.name}, c.live,
                                  c.read_only, true);
    auto out = rt_->HandleEvent(job.context(), "acme", 0ns, Ev("ui.action.ask"));
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->substr(0, c.answer.size()), c.answer) << c.name << ": " << *out;
    if (!c.denial.empty()) {
      // The cases share one database, so a count of exactly 1 works only because each refused case
      // has a reason of its own.
      EXPECT_EQ(Denials(c.denial), 1) << c.name;
    }
  }
  // Only the signed-in case may leave a proposal; the three refused ones must add none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action.proposed' AND actor_id = 'u-man'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0) << "a proposal changes nothing by itself";
}

TEST_F(ActionProposeTest, RefusalsAndLimits) {
  HostState st = State({"u-man", "manager", "sess-a", "req-a"});
  const std::string pad(200, 'x');
  // The steps share one HostState, so their order matters. The name of 129 bytes is one over
  // kMaxToolName. The refused steps at the top do not use up the ceiling: three proposals still
  // succeed after them and the fourth gets -5. An empty want means the answer holds a fresh id and
  // is checked after the loop, or not at all.
  const std::vector<testing::Step> steps = {
      {"a tool name of 129 bytes", "long - 64", "-4"},
      {"32,769 bytes of arguments", "stock.adjust.v1 big 64", "-4"},
      {"empty arguments", "stock.adjust.v1 - 64", "-4"},
      {"refused arguments", R"(stock.adjust.v1 {"changes":[]} 64)", "-4"},
      {"no such action", "stock.clear.v1 {} 64", "-2"},
      {"no grant for the catalogue", R"(catalog.item.create.v1 {"items":[{"name":"a","price_minor":1}]} 64)", "-2"},
      {"too small a buffer answers the full length", "stock.adjust.v1 " + kAdjust + " 10", "47 {\"proposal"},
      {"its retry answers the same proposal", "stock.adjust.v1 " + kAdjust + " 64", ""},
      {"a second", "stock.adjust.v1 " + kAdjust + " 64", ""},
      {"a third", "stock.adjust.v1 " + kAdjust + " 64", ""},
      {"a fourth of one request", "stock.adjust.v1 " + kAdjust + " 64", "-5"},
  };
  auto got = Lines(st, [&] {
    std::vector<std::string> l;
    for (const auto& s : steps) l.push_back(s.line);
    return l;
  }());
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].want.empty()) { EXPECT_EQ(got[i], steps[i].want) << steps[i].name; }
  }
  // With a buffer of 10 the guest shows "47 " and the first ten bytes of the answer. The retry
  // must begin with the same text and go on to the full id.
  EXPECT_EQ(got[7].substr(0, got[6].size()), got[6]);
  // The retry collected the kept answer and cleared its key, so identical arguments now make a
  // separate proposal.
  EXPECT_NE(got[8], got[7]);
  // This is the proof that the retry made nothing new: the short-buffer call and its retry count
  // as one, the second and third make three.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action.proposed'"), 3);
  EXPECT_EQ(Denials("action_propose ceiling reached"), 1);
  EXPECT_EQ(Denials("action_propose: no such action"), 1);

  // A cashier's role lacks the permission; a read-only operator never proposes.
  HostState cashier = State({"u-cash", "cashier", "sess-c", "req-c"});
  // The plug-in holds every grant it needs here, so the call gets as far as the operator's role
  // and is refused there.
  EXPECT_EQ(Lines(cashier, {"stock.adjust.v1 " + kAdjust + " 64"}), std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials("operator role cashier lacks stock_management"), 1);
  HostState camera = State({"u-man", "manager", "sess-r", "req-r"}, true);
  EXPECT_EQ(Lines(camera, {"stock.adjust.v1 " + kAdjust + " 64"}), std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials("action_propose from a read-only operator (camera identify job)"), 1);

  // The till's refusal hook speaks for an additional till.
  struct additionalTill final : agentaction::TillRules {
    // An empty string means no objection. Any other text refuses the proposal and ends up in the
    // audit reason after "action_propose: ".
    std::string ProposeRefusal(const Context&, const agentaction::Action& a) const override {
      return a.Area == "settings" ? std::string("settings are changed on the main till") : std::string();
    }
  };
  agentaction::UseTillRules(std::make_shared<additionalTill>());
  HostState other = State({"u-man", "manager", "sess-h", "req-h"});
  EXPECT_EQ(Lines(other, {R"(settings.set.v1 {"changes":[{"key":"pos.allow_negative_inventory","value":"on"}]} 64)"}),
            std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials("action_propose: settings are changed on the main till"), 1);
  // The rules are not tied to a HostState, so they are taken out again before the next steps. The
  // checks above are EXPECTs, which lets a failure still reach this line.
  agentaction::UseTillRules(nullptr);

  // Without "ai.agent" declared nothing is proposed.
  Manifest(R"(["events:receive","ai.tools.write:stock"])");
  HostState undeclared = State({"u-man", "manager", "sess-u", "req-u"});
  // The stock grant is still in the new manifest, so the missing "ai.agent" alone causes this
  // refusal.
  EXPECT_EQ(Lines(undeclared, {"stock.adjust.v1 " + kAdjust + " 64"}), std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials("action_propose needs ai.agent declared"), 1);
}

TEST_F(ActionProposeTest, AgentReadsCountAgainstTheRequestsBudget) {
  HostState st = State({"u-man", "manager", "sess-v", "req-v"});
  st.views = testing::CornerShopViews();
  // One more than the budget: the reads at index 0 to 24 are the 25 allowed, and the one at index
  // 25 must get -5.
  std::vector<std::string> lines(26, "view shop.context.v1 4096");
  auto got = Lines(st, lines);
  ASSERT_EQ(got.size(), 26u);
  // The length of a view's answer is not fixed, so success is recognised by the absence of a minus
  // sign.
  EXPECT_NE(got[24].substr(0, 1), "-") << got[24];
  EXPECT_EQ(got[25], "-5");
  EXPECT_EQ(Denials("view_query: tool-call ceiling of one request reached"), 1);
  // Without an operator an agent reads nothing.
  HostState none = State({});
  // State binds an operator even when its fields are empty, so it has to be removed to get the
  // case of no operator.
  none.op.reset();
  EXPECT_EQ(Lines(none, {"view shop.context.v1 4096"}), std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials("view_query outside an operator's ui ask"), 1);
}

}  // namespace
}  // namespace cv::wasmrt
