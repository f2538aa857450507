#pragma once
// The data of one Python Kelno object: the opened memory and the session it
// was opened for. The store is released when the last holder lets go.
#include <memory>
#include <string>

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::py {

struct KelnoHandle {
  // Every store access goes through the facade; the memory closes when the
  // last holder of the facade lets go.
  std::shared_ptr<cal::KelnoFacade> facade;
  std::string path;
  std::string ns;
  std::string actor;
};

}  // namespace kelno::py
