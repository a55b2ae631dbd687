// Runs the operation named by a request's "Function" argument.
#pragma once

#include <cstdint>

#include "api/ArgumentMap.h"
#include "foundation/StringBase.h"
#include "xml/XmlOutput.h"

namespace qel::api {

/// Builds the item locator from "Plugins" and "Items", checks that the
/// mapping admits the operation and runs it. Output elements are appended to
/// `body`; replaced-character reports (UTF-8 markup) to `debugText`. A
/// failure status is thrown as a `long`; the returned value is a success
/// status (0, or 1 for "nothing found").
int32_t DispatchFunction(const ArgumentMap& args, xml::XmlOutput& body, fnd::NString& debugText, bool authenticated,
                         bool firmware);

}  // namespace qel::api
