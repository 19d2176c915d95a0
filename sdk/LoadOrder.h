#pragma once

namespace Z::SDK {

// Makes the process-wide tables that must exist before anything runs, in their fixed order;
// runs once while the library loads. Each is a function-local static, so it also exists
// whenever something asks for it earlier, and they go at unload in the reverse order.
void RunLoadOrder();

}  // namespace Z::SDK
