// The summary engine's rows from a host reader (the engine's input data set).
#include "qum/summary/engine.h"

namespace qum::summary {

// The data layer's readers are not connected yet: an engine without a row
// source of its own reports that it has no input data set.
std::unique_ptr<RowSource> make_reader_source(HostReader *) { return nullptr; }

}  // namespace qum::summary
