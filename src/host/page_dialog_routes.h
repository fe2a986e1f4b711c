// The routes by which a page answers the dialogs the headless host showed in it (see
// page_dialogs.h). The key, Host and origin checks run before them, as for every route.
#pragma once

#include <httplib.h>

#include "host/page_dialogs.h"

namespace drawlark {

// The path every route here starts with; files sent to it may be large.
inline constexpr std::string_view kPageDialogPath = "/host/dialog/";

void add_page_dialog_routes(httplib::Server& server, PageDialogs& dialogs);

}  // namespace drawlark
