#include "host/media.h"

namespace drawlark {

MediaResponse serve_media(Core&, const MediaRequest&) {
  // Stored media are served once workspaces store them; until then nothing is found.
  MediaResponse r;
  r.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}};
  return r;
}

}  // namespace drawlark
