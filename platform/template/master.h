#pragma once
// A parsed and escaped template set: what every clone shares. Built once by
// Set::Parse and never changed afterwards, so any number of threads may run
// it at once. Internal.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/template/builtins.h"
#include "platform/template/tree.h"

namespace cv::tmpl::internal {

struct Master {
  // A folded set's parent, whose trees, sources and table it runs.
  std::shared_ptr<const Master> base;
  // A function name of the set, resolved against the table it was parsed with.
  struct Slot {
    std::string name;
    const Func* func = nullptr;  // from funcs, else the built-in below
    Builtin builtin = Builtin::kNone;
    // The function of this name in bound (none when bound has none).
    const Func* in_bound = nullptr;
  };
  // A table the slots were looked up in once (in_bound): a clone running
  // with it under its own table takes them from there, not by name. Kept
  // here so that the functions it holds live as long as the set.
  std::shared_ptr<const FuncMap> bound;

  std::string name;
  FuncMap funcs;
  std::vector<std::unique_ptr<Source>> sources;
  Arena arena;
  std::map<std::string, Tree*, std::less<>> trees;
  std::vector<Slot> slots;
  // Each template as executed on its own: escaped for a start in HTML text.
  std::map<std::string, const Compiled*, std::less<>> entries;
  // Templates that can only be called from elsewhere, with the reason.
  std::map<std::string, Error, std::less<>> entry_errors;
};

// A set running m's templates with every action that only calls one of names
// with constant arguments written into the text as table's function and the
// action's escapers make it (adjacent texts joined); any other action, and
// one whose call fails, is kept.
// With bind, the new set's slots are also looked up in it once (see
// Master::bound); bind is the table the set will run with under its own.
std::shared_ptr<const Master> FoldSet(std::shared_ptr<const Master> m, const FuncMap& table,
                                      std::span<const std::string_view> names,
                                      std::shared_ptr<const FuncMap> bind = nullptr);

// Decides the escaping of every template of m (filling entries and
// entry_errors). Fails on the first template that cannot be escaped.
Status EscapeSet(Master& m);

}  // namespace cv::tmpl::internal
