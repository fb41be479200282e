/*
 * Passes one service table through the six installers of the data area, one after the other.
 */
#include "qum/data/install.h"

#include "qum/runtime.h"

namespace qum {

void install_data_services(HostServices &s) {
  data::install_reader_services(s);
  data::install_rowview_services(s);
  data::install_block_services(s);
  data::install_writer_services(s);
  data::install_utilfile_services(s);
  data::install_sort_services(s);
}

}  // namespace qum
