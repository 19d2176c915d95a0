#pragma once
// Forward declarations of the component model's base types, for headers that only pass them.
namespace Z {
class IInterface;
class IObject;
class IInterfaceList;
class IObjectManager;
}  // namespace Z
