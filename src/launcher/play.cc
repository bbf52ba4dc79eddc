// The play button.
#include "launcher/app.h"

namespace qor::launcher {

Result<PlayResult> App::Play() {
  return fail(std::string("Ainda não é possível iniciar o jogo por este launcher."));
}

}  // namespace qor::launcher
