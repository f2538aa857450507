// The one instantiation of the sorted value tree (see json_instances.hpp).
#include "core/json/json_instances.hpp"

template class nlohmann::basic_json<>;
