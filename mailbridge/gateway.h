// SPDX-License-Identifier: GPL-3.0-or-later
// The engine gateway driver "emailvgw": fourteen entries through which the engine reads the
// fields and the text of mail documents by key (vdk/vdk_gateway.h). The entries render keys with
// RenderDocument over the module's current store (module_state.h) and report errors as
// "VDK - Last_Error: mzvres1 (operation): message" lines on standard output.
//
// Fields of the table: KOLGW_SENDER, PR_MESSAGE_DELIVERY_TIME, KOLGW_FOLDER, KOL_C_FOLDER,
// PR_FOLDERNAME, PR_MESSAGE_ID, PR_SUBJECT (texts) and DOC (the text, read as a stream: one read
// delivers the whole text in chunks of at most 4096 bytes and an end chunk; later reads only the
// end chunk). A table read takes exactly one key.
#ifndef MAILBRIDGE_GATEWAY_H_
#define MAILBRIDGE_GATEWAY_H_

#include "vdk/vdk_gateway.h"

namespace zr::mailbridge {

// The registration record (static; its context and texts live as long as the process).
const VdkGatewayRegistration& MailGatewayRegistration();

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_GATEWAY_H_
