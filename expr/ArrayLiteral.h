#pragma once
// Array literals: "[" elements of one kind "]" — numbers (with an optional sign), chars,
// wchars, strings, wstrings or blobs — sorted and de-duplicated at compile time so that the
// run-time functions can search them by halving.
#include "cx/ErrorResult.h"
#include "expr/Program.h"
#include "expr/Scanner.h"

namespace Z::Expr {

// Parses the array literal at the scanner's "[" into one literal node (118, 119, 122-126)
// allocated in the environment, leaving the scanner behind the "]". Everything collected on
// the way is freed on every path.
ErrorResult ParseArrayLiteral(Scanner& scanner, Nano::Environment* environment, OpNode** node);

}  // namespace Z::Expr
