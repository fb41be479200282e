// Installers of the service groups of the data area (internal).
#pragma once

#include "host/host_api.h"

namespace qum::data {

void install_reader_services(HostServices &s);   // data sets, readers, BY groups, descriptors, formats, names
void install_rowview_services(HostServices &s);  // row views
void install_block_services(HostServices &s);    // a module's reading of a group in blocks of columns
void install_writer_services(HostServices &s);   // output data sets
void install_utilfile_services(HostServices &s); // utility files
void install_sort_services(HostServices &s);     // host sort
const HostReaderOps *reader_ops();

}  // namespace qum::data
