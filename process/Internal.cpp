/*
 * Copies each given text into the object's own member, dropping Assign's status.
 */
#include "process/Internal.h"

namespace Z::Process {

void Internal::SetFirstString(const WChar* text) { (void)first_.Assign(text); }

void Internal::SetSecondString(const WChar* text) { (void)second_.Assign(text); }

}  // namespace Z::Process
