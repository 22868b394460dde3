#pragma once
// HTML templates: named templates in the {{ }} dialect with contextual
// auto-escaping.
//
// A Set is parsed once from a list of files: each file becomes a template
// named after its base name ("ui/pages/sale.html" gives "sale.html"), and each
// {{define "name"}} in it adds a template of that name (a later file's
// definition replaces an earlier one's, an empty one replaces nothing). The
// function table is installed before parsing, so a template that calls an
// unknown function fails to parse. Parsing also decides, once, how every
// action is escaped for the place in the document where its value lands.
//
// A parsed Set is immutable and may be executed from many threads at once.
// Clone shares everything parsed and only swaps the function table, so a
// request can bind its own locale and request functions for next to nothing.
//
//   auto set = tmpl::Set::Parse("base.html", funcs, files);
//   if (!set) return set.error();
//   tmpl::StringWriter w(&html);
//   auto st = set->Clone(request_funcs).Execute(w, "base", page_data);

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/template/value.h"

namespace cv::tmpl {

namespace internal {
struct Master;
}

// Where a template's output goes. Execution writes in chunks of a few
// kilobytes as it goes; a write error stops it and is returned.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // The text that Write does no more than append to, if any: execution then
  // writes into it as it goes instead of copying its chunks there.
  virtual std::string* Text() { return nullptr; }
};

// Appends the output to a string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Status Write(std::string_view bytes) override {
    out_->append(bytes);
    return {};
  }
  std::string* Text() override { return out_; }

 private:
  std::string* out_;
};

// The calls one execution made to functions of its tables (the clone's, the
// table under it and the set's own, built-ins aside), in order, with their
// arguments and results: what a caller that keeps the output must ask again
// to know it would come out the same. opaque is set when the output also
// depends on a function the tables do not name: a record's method, or a
// function value run by "call".
struct CallLog {
  struct Call {
    Func func;
    std::vector<Value> args;
    Value result;
  };
  std::vector<Call> calls;
  bool opaque = false;
};

// One template file: its path (the template takes the base name) and its text.
// A file of a library (a set of partials many sets list whole) is parsed
// into a set only where the set calls a template it defines: a template of
// a file not of the library, or of a library file so taken in, calls it, or
// one of those files defines one of its names too. Its templates are
// otherwise not in the set, and its text is not checked there.
struct File {
  std::string path;
  std::string text;
  bool library = false;
};

// The text with & < > ' " escaped (and NUL replaced), for markup that code
// composes itself.
std::string HTMLEscapeString(std::string_view s);

class Set {
 public:
  // An empty set: executing it fails.
  Set() = default;

  // Parses files into one set. Errors name the file and line:
  //   template: sale.html:12: function "monye" not defined
  //   template: sale.html:30:7: escaping "content": {{if}} branches end in different contexts: ...
  static Result<Set> Parse(std::string name, FuncMap funcs, std::span<const File> files);
  // A set of one text, named name.
  static Result<Set> ParseText(std::string name, std::string text, FuncMap funcs = {});

  // The name the set was created with.
  const std::string& name() const;
  bool Has(std::string_view template_name) const;
  // Every template's name, sorted.
  std::vector<std::string> Names() const;

  // A set that shares this one's templates and runs them with funcs: an entry
  // of funcs replaces the function of that name, others keep theirs.
  Set Clone(std::shared_ptr<const FuncMap> funcs) const;
  Set Clone(FuncMap funcs) const { return Clone(std::make_shared<const FuncMap>(std::move(funcs))); }
  // The same with a second table under funcs (one shared by many renders),
  // consulted for what funcs does not name: as Clone of below with funcs
  // written over it, without building that table for each render.
  Set Clone(std::shared_ptr<const FuncMap> funcs, std::shared_ptr<const FuncMap> below) const;

  // The same templates with each action that does nothing but call one of
  // names with constant arguments replaced by the text it writes: the
  // function of table called once now, its value escaped as the action
  // would escape it. Only for functions whose value the caller knows to stay
  // the same for as long as it keeps the result, and that no clone's table
  // replaces. A call that fails is left to fail when executed.
  Set Folded(const FuncMap& table, std::span<const std::string_view> names) const;
  // The same, where the set will run under its clones' tables with table
  // itself below them (Clone(funcs, table)): each function's name is also
  // looked up in table now, once, and not again at every execution.
  Set Folded(std::shared_ptr<const FuncMap> table, std::span<const std::string_view> names) const;

  // Runs the named template with data as its dot, streaming into w. Errors
  // name the template, the place and the action:
  //   template: sale.html:14:9: executing "content" at <.Basket.Total>: can't evaluate field Total in type list
  // Output written before an error stays written.
  Status Execute(Writer& w, std::string_view template_name, const Value& data) const;
  // The same, writing every call the execution makes into log.
  Status Execute(Writer& w, std::string_view template_name, const Value& data, CallLog* log) const;
  Result<std::string> ExecuteToString(std::string_view template_name, const Value& data) const;
  // The same into a text with room for reserve bytes from the start: a large
  // fragment of about known size is written once, not copied as it grows.
  Result<std::string> ExecuteToString(std::string_view template_name, const Value& data, size_t reserve) const;

 private:
  Set(std::shared_ptr<const internal::Master> master, std::shared_ptr<const FuncMap> funcs,
      std::shared_ptr<const FuncMap> below = nullptr)
      : master_(std::move(master)), funcs_(std::move(funcs)), below_(std::move(below)) {}

  std::shared_ptr<const internal::Master> master_;
  std::shared_ptr<const FuncMap> funcs_;
  std::shared_ptr<const FuncMap> below_;
};

}  // namespace cv::tmpl
