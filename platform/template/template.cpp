/*
 * Turns a list of template files into one runnable set and looks up and starts its templates.
 * Parse selects the files, parses them into a single Master, ties function names to slots and then
 * runs the escaper over the result; after that the Set holds the Master only as const. Clones
 * share that Master by pointer and differ only in the function tables they carry, while folding
 * makes a set with a Master of its own. Execution starts from the Master's entries, not from its
 * parsed trees.
 */
#include "platform/template/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "platform/template/escapers.h"
#include "platform/template/exec.h"
#include "platform/template/master.h"
#include "platform/template/parse.h"

namespace cv::tmpl {

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  internal::HTMLEscapeText(s, out);
  return out;
}

namespace {

// Which files the set parses: every file not of the library, and each
// library file that defines a name those call or define, or that a library
// file so taken calls or defines (see File). A file that does not lex is
// taken, for the parse to say why.
std::vector<bool> filesTaken(std::span<const File> files) {
  std::vector<bool> taken(files.size(), true);
  // With no library file in the list everything is parsed anyway, so no text is lexed for names.
  if (std::ranges::none_of(files, &File::library)) return taken;
  std::vector<std::vector<std::string>> defines(files.size());
  std::vector<std::vector<std::string>> calls(files.size());
  std::set<std::string, std::less<>> reached;
  std::vector<size_t> waiting;
  for (size_t i = 0; i < files.size(); ++i) {
    const bool lexed = internal::TemplateNamesOf(files[i].text, BaseName(files[i].path), &defines[i], &calls[i]);
    if (files[i].library && lexed) {
      taken[i] = false;
      waiting.push_back(i);
      continue;
    }
    reached.insert(defines[i].begin(), defines[i].end());
    reached.insert(calls[i].begin(), calls[i].end());
  }
  // Repeats until a pass takes nothing, because a file taken late can call for one passed over
  // earlier. Say a page calls "card", library file A defines "icon", and B defines "card" and
  // calls "icon". The first pass skips A and takes B, the second takes A, and the third finds
  // nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t& i : waiting) {
      if (i == files.size()) continue;
      if (std::ranges::none_of(defines[i], [&](const std::string& d) { return reached.contains(d); })) continue;
      taken[i] = true;
      // Its own definitions too: a later library file's of the same name replaces them.
      reached.insert(defines[i].begin(), defines[i].end());
      reached.insert(calls[i].begin(), calls[i].end());
      // One past the last index marks this entry as dealt with, which avoids erasing from the
      // vector while walking it.
      i = files.size();
      grew = true;
    }
  }
  return taken;
}

}  // namespace

Result<Set> Set::Parse(std::string name, FuncMap funcs, std::span<const File> files) {
  auto m = std::make_shared<internal::Master>();
  m->name = std::move(name);
  m->funcs = std::move(funcs);
  std::vector<std::string> func_names;
  // The environment points into the Master, so the function table must be in place before the
  // first ParseFile.
  internal::ParseEnv env{&m->arena, &m->funcs, &func_names};
  const std::vector<bool> taken = filesTaken(files);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!taken[i]) continue;
    const File& f = files[i];
    // Each Source has its own allocation, so its address holds when the vector grows; trees keep
    // pointers to their Source.
    m->sources.push_back(std::make_unique<internal::Source>(std::string(BaseName(f.path)), f.text));
    auto trees = internal::ParseFile(*m->sources.back(), env);
    if (!trees) return std::unexpected(trees.error());
    for (internal::Tree* t : *trees) {
      // A later file's definition replaces an earlier one, unless it is empty.
      auto [it, added] = m->trees.emplace(t->name, t);
      if (!added && !t->empty) it->second = t;
    }
  }
  // Slots are pushed in the order of func_names, one for each name, because a parsed call stores
  // its function as an index into that list.
  for (auto& n : func_names) {
    internal::Master::Slot slot;
    slot.name = n;
    // The caller's table wins over a built-in of the same name, and an entry holding an empty Func
    // counts as absent. The slot keeps a pointer into the map, whose elements do not move.
    if (auto it = m->funcs.find(n); it != m->funcs.end() && it->second) {
      slot.func = &it->second;
    } else {
      slot.builtin = internal::FindBuiltin(n);
    }
    m->slots.push_back(std::move(slot));
  }
  if (Status st = internal::EscapeSet(*m); !st) return std::unexpected(st.error());
  return Set(std::move(m), nullptr);
}

Result<Set> Set::ParseText(std::string name, std::string text, FuncMap funcs) {
  // The name is copied here and moved only below. As a path it goes through BaseName, so the name
  // "a/b.html" gives a set "a/b.html" whose template is "b.html".
  File f{name, std::move(text)};
  return Parse(std::move(name), std::move(funcs), std::span<const File>(&f, 1));
}

const std::string& Set::name() const {
  static const std::string kEmpty;
  return master_ ? master_->name : kEmpty;
}

bool Set::Has(std::string_view template_name) const {
  return master_ && master_->trees.find(template_name) != master_->trees.end();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  if (master_) {
    for (const auto& [n, t] : master_->trees) names.push_back(n);
  }
  return names;
}

// The new table takes the place of this set's own clone tables, both funcs_ and below_; cloning a
// clone does not stack them.
Set Set::Clone(std::shared_ptr<const FuncMap> funcs) const { return Set(master_, std::move(funcs)); }
Set Set::Clone(std::shared_ptr<const FuncMap> funcs, std::shared_ptr<const FuncMap> below) const {
  return Set(master_, std::move(funcs), std::move(below));
}

Set Set::Folded(const FuncMap& table, std::span<const std::string_view> names) const {
  return Set(master_ ? internal::FoldSet(master_, table, names) : nullptr, funcs_, below_);
}

Set Set::Folded(std::shared_ptr<const FuncMap> table, std::span<const std::string_view> names) const {
  if (!master_ || !table) return *this;
  // Bound before the call because arguments are evaluated in no fixed order, so table could be
  // moved from before it was dereferenced. The object itself stays where it is.
  const FuncMap& t = *table;
  return Set(internal::FoldSet(master_, t, names, std::move(table)), funcs_, below_);
}

Status Set::Execute(Writer& w, std::string_view template_name, const Value& data) const {
  return Execute(w, template_name, data, nullptr);
}

Status Set::Execute(Writer& w, std::string_view template_name, const Value& data, CallLog* log) const {
  if (!master_) return std::unexpected(Error("template: executing an empty set", "template_exec"));
  auto it = master_->entries.find(template_name);
  if (it == master_->entries.end()) {
    // A name that has a recorded error reports that error rather than claiming that the template
    // does not exist.
    if (auto e = master_->entry_errors.find(template_name); e != master_->entry_errors.end()) {
      return std::unexpected(e->second);
    }
    return std::unexpected(Error(fmt::format("template: no template \"{}\" in set \"{}\"", template_name, master_->name),
                                 "template_exec"));
  }
  // The tables are lent as raw pointers, so this Set must outlive the call. Either may be null.
  return internal::Execute(*master_, funcs_.get(), below_.get(), w, *it->second, data, log);
}

Result<std::string> Set::ExecuteToString(std::string_view template_name, const Value& data) const {
  return ExecuteToString(template_name, data, 0);
}

Result<std::string> Set::ExecuteToString(std::string_view template_name, const Value& data, size_t reserve) const {
  std::string out;
  out.reserve(reserve);
  StringWriter w(&out);
  // On failure the partial text is dropped with out, unlike Execute, which leaves in the writer
  // what was already written.
  if (Status st = Execute(w, template_name, data); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace cv::tmpl
