#include "support/support.hpp"

namespace testsupport {

std::string ChildPath() { return QUARN_TESTCHILD; }

}  // namespace testsupport
