/*
 * Prints described instances and supports the type-erased operations of descriptors. Format and
 * the three ModelRef string forms lead to formatValue, which recurses through references, records
 * and lists by means of the descriptor's accessors and falls back to ToValue for plain values. The
 * remaining functions look up hooks, strip reference levels, derive type names from C++ type
 * information, test records for zero and copy instances into values.
 */
#include "kiln/schema/descriptor.h"

#include <cxxabi.h>

#include <cstdlib>

#include "platform/fmt.h"

namespace kiln::schema {

namespace {

// Only an ASCII upper-case first letter counts.
bool isExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// Declared ahead because records and lists format their members through it, and it calls them in
// turn.
std::string formatValue(const Descriptor& type, const void* instance, char verb, bool top);

// For ID 1 and Age 30 the verbs give "{1 30}" for 'v', "{ID:1 Age:30}" for '+' and
// "models.User{ID:1, Age:30}" for '#'.
std::string formatRecord(const Descriptor& type, void* instance, char verb) {
  std::string out = verb == '#' ? type.String() + "{" : "{";
  bool first = true;
  for (const FieldDescriptor& f : type.Fields) {
    if (!first) out += verb == '#' ? ", " : " ";
    first = false;
    if (verb != 'v') out += f.Name + ":";
    out += formatValue(f.Type(), f.Member(instance), verb, false);
  }
  return out + "}";
}

// Two integers print as "[1 2]", or as "[]int64{1, 2}" for '#'.
std::string formatList(const Descriptor& type, void* instance, char verb) {
  const Descriptor& elem = type.Elem();
  std::string out = verb == '#' ? type.Name + "{" : "[";
  for (std::size_t i = 0, n = type.Size(instance); i < n; ++i) {
    if (i) out += verb == '#' ? ", " : " ";
    out += formatValue(elem, type.At(instance, i), verb, false);
  }
  return out + (verb == '#' ? "}" : "]");
}

std::string formatValue(const Descriptor& type, const void* instance, char verb, bool top) {
  // The descriptor's accessors take a mutable pointer; nothing is written through it here.
  void* p = const_cast<void*>(instance);
  if (type.Kind == Kind::kPointer) {
    void* target = type.Deref(p);
    if (target == nullptr) return verb == '#' ? "(" + type.Name + ")(nil)" : "<nil>";
    std::string inner = formatValue(type.Elem(), target, verb, false);
    // Below the top level only references to records keep the "&": a member that refers to the
    // number 5 prints "5", while the same reference at the top prints "&5".
    return top || type.Elem().Kind == Kind::kStruct ? "&" + inner : inner;
  }
  if (type.Kind == Kind::kStruct && !type.TimeLike && !type.Fields.empty()) return formatRecord(type, p, verb);
  // Byte lists are left out and print through their value form below.
  if ((type.Kind == Kind::kSlice || type.Kind == Kind::kArray) && type.Size && type.At && type.Elem &&
      type.Elem().Kind != Kind::kUint8) {
    return formatList(type, p, verb);
  }
  kiln::Value v = type.ToValue ? type.ToValue(instance) : kiln::Value();
  // ToValue gave back a reference to a copy. Its String formats through this same function, so
  // printing it would recurse without end; a fixed text is returned instead.
  if (v.Capability<ModelRef>() != nullptr) {  // no plainer form
    if (type.Kind != Kind::kMap) return "{}";
    return type.Size && type.Size(instance) == 0 ? "map[]" : "map[...]";
  }
  if (verb == '#' && v.Holds<std::string>()) return platform::Quote(*v.GetIf<std::string>());
  return v.String();
}

}  // namespace

std::string Descriptor::String() const {
  if (PkgPath.empty()) return Name;
  std::size_t slash = PkgPath.rfind('/');
  // "hourledger/internal/models" with the name User gives "models.User".
  return (slash == std::string::npos ? PkgPath : PkgPath.substr(slash + 1)) + "." + Name;
}

HookFn Descriptor::FindHook(std::string_view name) const {
  for (const Hook& h : Hooks) {
    // Null also stands for a hook whose signature does not match; HasHook tells that apart from a
    // missing one.
    if (h.Name == name) return h.Call;
  }
  return nullptr;
}

bool Descriptor::HasHook(std::string_view name) const {
  for (const Hook& h : Hooks) {
    if (h.Name == name) return true;
  }
  return false;
}

const Descriptor& Descriptor::Indirect() const {
  const Descriptor* d = this;
  while (d->Kind == Kind::kPointer && d->Elem) d = &d->Elem();
  return *d;
}

std::string Descriptor::Format(const void* instance, char verb) const {
  if (instance == nullptr) return "<nil>";
  return formatValue(*this, instance, verb, true);
}

std::string ModelRef::TypeName() const { return type_ == nullptr ? "<nil>" : "*" + type_->String(); }

std::string ModelRef::String() const {
  if (type_ == nullptr || instance_ == nullptr) return "<nil>";
  // The "&" is added here because Format receives the instance's own type, not a reference to it.
  return "&" + type_->Format(instance_.get(), 'v');
}

std::string ModelRef::PlusString() const {
  if (type_ == nullptr || instance_ == nullptr) return "<nil>";
  return "&" + type_->Format(instance_.get(), '+');
}

std::string ModelRef::SharpString() const {
  if (type_ == nullptr) return "<nil>";
  if (instance_ == nullptr) return "(*" + type_->String() + ")(nil)";
  return "&" + type_->Format(instance_.get(), '#');
}

namespace detail {

std::pair<std::string, std::string> SplitTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string full = status == 0 && demangled != nullptr ? demangled : type.name();
  // __cxa_demangle allocates the text with malloc, so it is released with free, after the copy
  // into `full`; a null pointer is fine here.
  std::free(demangled);
  // The search stops at the first "<", so that a "::" within template arguments is not taken for
  // the scope: "a::Box<b::C>" splits into "a" and "Box<b::C>".
  std::string scope = full.substr(0, full.find('<'));
  std::size_t cut = scope.rfind("::");
  if (cut == std::string::npos) return {"", full};
  std::string pkg = full.substr(0, cut);
  for (std::size_t at = pkg.find("::"); at != std::string::npos; at = pkg.find("::", at + 1)) pkg.replace(at, 2, "/");
  return {pkg, full.substr(cut + 2)};
}

bool RecordIsZero(const Descriptor& record, const void* instance) {
  void* p = const_cast<void*>(instance);
  for (const FieldDescriptor& f : record.Fields) {
    // Private members do not count, but embeddings do whatever their name.
    if (!isExported(f.Name) && !f.Anonymous) continue;
    const Descriptor& type = f.Type();
    if (type.IsZero && !type.IsZero(f.Member(p))) return false;
  }
  return true;
}

kiln::Value CopyToValue(const Descriptor& type, const void* instance) {
  if (type.New && type.Copy) {
    std::shared_ptr<void> copy = type.New();
    type.Copy(copy.get(), instance);
    return kiln::Value(ModelRef(&type, std::move(copy)));
  }
  void* p = const_cast<void*>(instance);
  // Shares no ownership: the reference is valid only as long as the original instance lives, and
  // it sees later changes to it.
  return kiln::Value(ModelRef(&type, std::shared_ptr<void>(std::shared_ptr<void>(), p)));
}

}  // namespace detail

}  // namespace kiln::schema
