// The "zqefmt" extension: formatter instances.  Formats themselves are bound
// per variable by host_bind_formats (qum/data/services.cpp).
#include <new>

#include "host/host_extensions.h"
#include "qum/areas.h"
#include "qum/guard.h"

namespace qum {

namespace {

int32_t set_encoding(Formatter *f, int32_t encoding) {
  if (!f) return HOSTST_FAILED;
  // The session encoding of this host is UTF-8 (20); formats read and write it.
  if (encoding != 20) return HOSTST_NOT_AVAILABLE;
  f->encoding = encoding;
  return 0;
}

const FormatterOps formatter_ops = {guarded<set_encoding>};

int64_t release_formatter(HostObject *o, void *, int32_t, int64_t, MethodArg *) {
  delete reinterpret_cast<Formatter *>(o);
  return 0;
}

const HostClass *formatter_class() {
  static const HostClass *c = ClassBuilder("qum.formatter").release(release_formatter).build();
  return c;
}

Formatter *make_formatter(FormatExtension *) {
  auto *f = new (std::nothrow) Formatter{};
  if (!f) return nullptr;
  f->object.cls = formatter_class();
  f->ops = &formatter_ops;
  f->encoding = 20;
  return f;
}

const FormatExtensionOps extension_ops = {guarded<make_formatter>};

int64_t no_release(HostObject *, void *, int32_t, int64_t, MethodArg *) { return 0; }

}  // namespace

void install_format_extension(Runtime &rt) {
  rt.register_extension("zqefmt", [] {
    static FormatExtension *ext = [] {
      auto *e = new FormatExtension{};
      e->object.cls = ClassBuilder("qum.zqefmt").release(no_release).build();
      e->ops = &extension_ops;
      return e;
    }();
    return &ext->object;
  });
}

}  // namespace qum
