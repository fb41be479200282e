// The fuzz build leaves out the host's data area and extensions (the parser
// does not reach them: the fuzz target has its own data binding); these
// stand-ins satisfy the runtime's installers and the parser's binding.
#include "qum/data/dataset.h"
#include "qum/data/formats.h"
#include "qum/runtime.h"

namespace qum {

void install_data_services(HostServices &) {}
void install_tree_services(HostServices &) {}
void install_format_extension(Runtime &) {}
void install_avl_extension(Runtime &) {}
void install_assoc_extension(Runtime &) {}

namespace data {

HostDataSet *open_input(std::string_view, bool, const DataSetOptions &) { return nullptr; }
HostDataSet *open_output(std::string_view, bool) { return nullptr; }
bool is_data_set(const HostDataSet *) { return false; }
bool expand_var_list(const HostDataSet *, std::span<const VarListItem>, std::vector<int32_t> &) { return false; }
bool set_by(HostDataSet *, std::span<const int32_t>, std::span<const bool>, bool) { return false; }
std::string data_set_name(const HostDataSet *) { return {}; }
const VarDescriptor *variable(const HostDataSet *, int32_t) { return nullptr; }
void format_value(const VarDescriptor &, double, char *, int32_t) {}
void format_value(const VarDescriptor &, std::string_view, char *, int32_t) {}
BlockReader::BlockReader(HostDataSet *data, std::vector<int32_t>, std::vector<int32_t>, int32_t)
    : data_(data), capacity_(1), ok_(false) {}
bool BlockReader::rewind() { return false; }
int32_t BlockReader::next() { return -1; }
bool current_by_group(std::vector<ByGroupValue> &) { return false; }
FormatSpec descriptor_format(const VarDescriptor &) { return {}; }
void format_number(const FormatSpec &, double, char *out, int32_t width) {
  for (int32_t i = 0; i < width; ++i) out[i] = ' ';
}
std::string best_text(double, int32_t) { return {}; }

}  // namespace data
}  // namespace qum
