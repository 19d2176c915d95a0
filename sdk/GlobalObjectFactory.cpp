#include "sdk/GlobalObjectFactory.h"

namespace Z::SDK {

// The number of registered class ids.
uint64_t GlobalObjectFactory::GetCount() { return registry_.GetCount(); }

// The registered id at that place in byte-wise order, or null.
const char* GlobalObjectFactory::GetName(uint64_t index) { return registry_.GetName(index); }

// A new object of a registered class, or null.
IObject* GlobalObjectFactory::Create(const char* classId) { return registry_.Create(classId); }

}  // namespace Z::SDK
