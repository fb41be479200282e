// The format pool: the formats of a fixed list of data-set variables bound
// once per copy, so that several threads can format values at once, each
// through its own copy, without the data set's reader.
#include <string.h>

#include "frame/host_objects.h"
#include "levelize/levelize_internal.h"

namespace {

// Builds a pool of bound formats and turns single values into text through it. Creation records
// the types and widths of the variables while it binds the first copy, sizes the buffers from the
// largest of them, and hands over the pool only when every step succeeded. A caller then puts a
// value into a copy's value or input fields and calls one of the two format functions, which share
// run_format and the copy's work area. Release undoes the bindings on the reader's descriptors
// before it destroys the memory, so the reader must still exist at that point.
void *kernel_take(HostPool *pool, size_t bytes) {
  if (bytes == 0) return nullptr;
  return pool->ops->alloc(pool, bytes, 0x80000000u);
}

// Calls the bound format of variable k with the given output width; the
// text goes to the copy's work area.  0, or a failure of
// format_value_with_pool.
int32_t run_format(FormatCopy *copy, int32_t k, int32_t width, int64_t *length) {
  FormatPool *fp = copy->owner;
  BoundFormat *f = copy->formats[k];
  *length = 0;
  if (!f) return 1;
  // This host's formats read and write 8-bit text in the session encoding;
  // a format that reads or writes UTF-16 would need transcoders, which this
  // host's NLS object does not make.
  if (f->output_kind == FORMAT_TEXT_UTF16 || f->input_kind == FORMAT_TEXT_UTF16) return 1;
  if (fp->types[k] == VAR_TYPE_NUMERIC) {
    // Numeric input is read from the copy itself, character input from its input buffer with the
    // length the caller has set.
    f->input = &copy->value;
    f->input_length = 8;
    f->decimals = fp->decimals[k];
  } else {
    f->input = copy->input;
    f->input_length = copy->input_length;
    f->decimals = 0;
  }
  f->width = width;
  f->output = copy->work;
  // The work area was allocated with one byte more than this capacity, so the two sizes must
  // change together.
  f->output_capacity = 2 * fp->max_width;
  int32_t st = f->format(f, 0);
  // Empty output counts as a failure too, so on success the length is at least 1.
  if (st != 0 || f->output_length <= 0) return 3;
  *length = f->output_length;
  return 0;
}

}  // namespace

extern "C" {

// Returns null whenever *status is not 0: 2 for bad arguments, 3 when the session setting cannot
// be read, 1 for the other failures. A width_mode of 0 gives every variable 16 columns, -1 and -2
// derive the width from the descriptor, and other values are used as the width itself.
FormatPool *create_format_pool(HostReader *reader, const int32_t *var_numbers, int32_t var_count, int32_t copy_count,
                               int32_t *status, int32_t width_mode) {
  *status = 0;
  if (!var_numbers || var_count < 1 || copy_count < 1) {
    *status = 2;
    return nullptr;
  }
  HostPool *pool = kernel_create_pool(host_kernel, 0, 0, "Format pool");
  if (!pool) {
    *status = 1;
    return nullptr;
  }
  // Fields such as max_width and formatter are read further down without having been set here, so
  // the allocation has to come back zeroed.
  auto *fp = static_cast<FormatPool *>(kernel_take(pool, sizeof(FormatPool)));
  bool failed = !fp;
  if (fp) {
    fp->pool = pool;
    fp->reader = reader;
    fp->copy_count = copy_count;
    fp->var_count = var_count;
    fp->copies = static_cast<FormatCopy *>(kernel_take(pool, sizeof(FormatCopy) * (size_t)copy_count));
    fp->types = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)var_count));
    fp->out_widths = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)var_count));
    fp->format_widths = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)var_count));
    fp->decimals = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)var_count));
    fp->var_numbers = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)var_count));
    fp->nls = host_kernel ? host_kernel->nls : nullptr;
    failed = !fp->copies || !fp->types || !fp->out_widths || !fp->format_widths || !fp->decimals ||
             !fp->var_numbers || !fp->nls;
  }
  if (failed) {
    // Nothing outside the pool is held yet, so destroying it is enough; from the extension on,
    // release_format_pool has to do the cleanup.
    pool->ops->destroy(pool);
    *status = 1;
    return nullptr;
  }
  int64_t size = 8;
  if (zqNameValueGet(host_kernel, u"ZQNLS.KLD_SESSION_CEI", 21, NV_TYPE_INT64, &fp->session_cei, &size) != 0) {
    pool->ops->destroy(pool);
    *status = 3;
    return nullptr;
  }
  fp->format_extension = reinterpret_cast<FormatExtension *>(kernel_load_extension(host_kernel, u"zqefmt", 6, 0));
  if (fp->format_extension) fp->formatter = fp->format_extension->ops->make_formatter(fp->format_extension);
  if (!fp->formatter || fp->formatter->ops->set_encoding(fp->formatter, host_session_encoding(nullptr)) != 0) {
    *status = 1;
    release_format_pool(&fp);
    return nullptr;
  }
  // The breaks inside leave only the variable loop; the test of *status ends this one.
  for (int32_t c = 0; c < copy_count && *status == 0; ++c) {
    FormatCopy &copy = fp->copies[c];
    copy.owner = fp;
    copy.formats = static_cast<BoundFormat **>(kernel_take(pool, sizeof(BoundFormat *) * (size_t)var_count));
    if (!copy.formats) {
      *status = 1;
      break;
    }
    for (int32_t k = 0; k < var_count; ++k) {
      VarDescriptor *d = nullptr;
      if (host_get_var_descriptor(reader, var_numbers[k], &d) != 0 || !d) {
        *status = 1;
        break;
      }
      // Types and widths do not depend on the copy, so the first copy records them for all.
      if (c == 0) {
        bool formatted = d->format_ind1 || d->format_ind2;
        fp->types[k] = d->var_type;
        fp->format_widths[k] = d->formatted_width;
        fp->decimals[k] = d->format_decimals;
        fp->var_numbers[k] = var_numbers[k];
        int32_t out, raw = d->length;
        switch (width_mode) {
          // A numeric variable without a format of its own has the host's
          // default width (12, wider when its values need it to stay distinct).
          case -1: out = formatted || d->var_type == VAR_TYPE_NUMERIC ? d->formatted_width : d->raw_length; break;
          case -2:
            out = d->formatted_width;
            raw = d->raw_length;
            break;
          case 0: out = 16; break;
          default: out = width_mode; break;
        }
        fp->out_widths[k] = out;
        if (out > fp->max_width) fp->max_width = out;
        // format_value_fitted may ask for the format's own width, so it counts here as well: an
        // output width of 4 with a formatted width of 12 gives a max_width of at least 12.
        if (d->formatted_width > fp->max_width) fp->max_width = d->formatted_width;
        if (raw > fp->max_raw) fp->max_raw = raw;
      }
      // Each copy binds again, and bound_format is picked up at once, before the next copy binds
      // the same variable number.
      if (host_bind_formats(host_current_task(), host_session_encoding(nullptr), reader, 70, var_numbers[k], 1, 0,
                            &fp->format_extension->object) != 0 ||
          !d->bound_format) {
        *status = 1;
        break;
      }
      copy.formats[k] = static_cast<BoundFormat *>(d->bound_format);
    }
  }
  // The buffers need a second loop because max_raw and max_width are final only after all
  // variables have been seen.
  for (int32_t c = 0; c < copy_count && *status == 0; ++c) {
    FormatCopy &copy = fp->copies[c];
    char *buffer = static_cast<char *>(kernel_take(pool, (size_t)fp->max_raw + (size_t)fp->max_width + 1));
    copy.work = static_cast<char *>(kernel_take(pool, 2 * (size_t)fp->max_width + 1));
    if (!buffer || !copy.work) {
      *status = 1;
      break;
    }
    copy.input = buffer;
    // One block serves both: with max_raw 8 and max_width 12 it has 21 bytes, input taking the
    // first 9 and text the last 12.
    copy.text = buffer + fp->max_raw + 1;
  }
  if (*status != 0) {
    release_format_pool(&fp);
    return nullptr;
  }
  return fp;
}

// Also takes a pool whose creation stopped halfway, hence the null tests on copies, formats and
// formatter. The caller's pointer is set to null.
void release_format_pool(FormatPool **holder) {
  if (!holder || !*holder) return;
  FormatPool *fp = *holder;
  for (int32_t c = 0; fp->copies && c < fp->copy_count; ++c) {
    FormatCopy &copy = fp->copies[c];
    for (int32_t k = 0; copy.formats && k < fp->var_count; ++k) {
      if (copy.formats[k] && copy.formats[k]->attached) object_release(copy.formats[k]->attached);
      copy.formats[k] = nullptr;
    }
    copy.formats = nullptr;
  }
  if (fp->formatter) object_release(&fp->formatter->object);
  fp->formatter = nullptr;
  if (fp->format_extension) {
    for (int32_t k = 0; k < fp->var_count; ++k) {
      VarDescriptor *d = nullptr;
      // A number still 0 belongs to a variable that creation never reached.
      if (!fp->var_numbers[k] || host_get_var_descriptor(fp->reader, fp->var_numbers[k], &d) != 0 || !d) continue;
      if (d->binding_id) host_release_format(host_current_task(), d->binding_id, host_root_task(), d);
      d->binding_id = 0;
      d->bound_format = nullptr;
      int32_t number = fp->var_numbers[k];
      host_register_read_vars(fp->reader, 70, &number, 1);
    }
    host_release_object(&fp->format_extension->object);
    fp->format_extension = nullptr;
  }
  // fp itself lies in this memory, so the pool pointer is taken out first and the destroy comes
  // last.
  HostPool *pool = fp->pool;
  *holder = nullptr;
  pool->ops->destroy(pool);
}

// Returns 1 for a copy without owner or a variable without usable format, 2 for an index out of
// range, 3 when formatting fails. The text gets no terminator; text_length is its only measure and
// is 0 after a failure.
int32_t format_value_with_pool(FormatCopy *copy, int32_t k) {
  if (!copy || !copy->owner) return 1;
  FormatPool *fp = copy->owner;
  if (k < 0 || k >= fp->var_count) return 2;
  copy->text_length = 0;
  int64_t length = 0;
  int32_t rc = run_format(copy, k, fp->out_widths[k], &length);
  if (rc != 0) return rc;
  memcpy(copy->text, copy->work, (size_t)length);
  copy->text_length = length;
  return 0;
}

int32_t format_value_fitted(FormatCopy *copy, int32_t k, char *out, int32_t width) {
  if (!copy || !copy->owner) return 1;
  FormatPool *fp = copy->owner;
  if (k < 0 || k >= fp->var_count) return 2;
  int32_t own = fp->format_widths[k] > 0 ? fp->format_widths[k] : width;
  // The format's own width is not exceeded: a field of 20 with a format of 12 asks for 12, a field
  // of 8 asks for 8.
  int32_t w = width < own ? width : own;
  // Takes effect only when the field width stands in for a missing format width, since a recorded
  // format width is never above max_width.
  if (w > 2 * fp->max_width) w = 2 * fp->max_width;
  int64_t length = 0;
  int32_t rc = run_format(copy, k, w, &length);
  if (rc != 0) return rc;
  if (length > width) length = width;
  memset(out, ' ', (size_t)width);
  // Numbers go to the right end of the blank-filled field, other text to the left: 12 characters
  // in a field of 20 leave 8 blanks in front of a number.
  if (fp->types[k] == VAR_TYPE_NUMERIC) {
    memcpy(out + (width - length), copy->work, (size_t)length);
  } else {
    memcpy(out, copy->work, (size_t)length);
  }
  return 0;
}

}  // extern "C"
