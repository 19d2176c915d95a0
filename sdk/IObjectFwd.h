#pragma once
// Forward declarations of the component model's two base types, for headers that only pass them.
namespace Z {
class IInterface;
class IObject;
}  // namespace Z
