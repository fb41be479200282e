#include "qum/parser/binding.h"

#include <mutex>

namespace qum::parser {

namespace {

class NoDataBinding : public DataBinding {
 public:
  HostDataSet *reference(const DataSetName &name, std::string &error) override {
    error = "Data sets are not available in this host: the data set " + name.name + " cannot be read.";
    return nullptr;
  }
  bool has_variables(HostDataSet *) override { return false; }
  bool expand(HostDataSet *, const VarListItem &item, std::vector<int32_t> &, std::string &error) override {
    error = "The variable list item " + item.written + " cannot be resolved without a data set.";
    return false;
  }
  bool set_by_variables(HostDataSet *, const std::vector<ByVariable> &, bool, std::string &error) override {
    error = "BY groups are not available in this host.";
    return false;
  }
  std::string display_name(HostDataSet *) override { return "(none)"; }
};

std::unique_ptr<DataBinding> &slot() {
  static auto *b = new std::unique_ptr<DataBinding>(std::make_unique<NoDataBinding>());
  return *b;
}

}  // namespace

DataBinding &data_binding() { return *slot(); }

std::unique_ptr<DataBinding> set_data_binding(std::unique_ptr<DataBinding> binding) {
  if (!binding) binding = std::make_unique<NoDataBinding>();
  std::unique_ptr<DataBinding> old = std::move(slot());
  slot() = std::move(binding);
  return old;
}

}  // namespace qum::parser
