// The process entry: one launcher per user session, the shell configuration built on a thread
// with a large stack, then the window shell with the setup step and the command hook.

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "desktop/app.hpp"
#include "platform/single_instance.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/process_start.hpp"
#include "shell/shell_config.hpp"
#include "updater/process_services.hpp"

namespace varn {
namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

struct ConfigurationJob {
  std::optional<AppContext> context;
};

void* build_configuration(void* data) {
  auto* job = static_cast<ConfigurationJob*>(data);
  try {
    job->context = build_app_context();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "varnolet: building the shell configuration failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "varnolet: building the shell configuration failed\n");
  }
  return nullptr;
}

// 0 when the configuration was built; otherwise the process's exit status, already reported.
int build_configuration_on_thread(ConfigurationJob& job) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int rc = pthread_attr_setstacksize(&attributes, kConfigurationStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attributes, &build_configuration, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_setname_np(thread, "varn-config");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "varnolet: the generated shell configuration failed during creation\n");
    return 101;
  }
  return 0;
}

int launcher_main() {
  auto guard = SingleInstanceGuard::acquire();
  if (!guard) {
    if (guard.error() == InstanceRefusal::already_running) {
      SingleInstanceGuard::request_activation();  // its answer changes nothing here
      std::fputs("LAUNCHER_ALREADY_RUNNING\n", stderr);
    } else {
      std::fputs("SINGLE_INSTANCE_UNAVAILABLE\n", stderr);
    }
    return 0;
  }

  ConfigurationJob job;
  if (int status = build_configuration_on_thread(job); status != 0) return status;

  // A second start asks through the guard's socket; the window comes forward on the main loop.
  (void)guard->serve_activation([] { present_main_window(); });

  std::shared_ptr<DesktopApp> app;
  ShellHooks hooks;
  hooks.setup = [&app](ShellSeam& shell) -> Status {
    auto made = app_setup(shell);
    if (!made) return fail(made.error());
    app = std::move(*made);
    return {};
  };
  hooks.command = [&app](CommandCall call) { return app != nullptr && dispatch_command(*app, std::move(call)); };

  // Returns only when the shell could not be built; otherwise the shell ends the process.
  std::string reason = run_shell(std::move(*job.context), std::move(hooks));
  (void)reason;
  std::fputs("LAUNCHER_INITIALIZATION_FAILED\n", stderr);
  return 0;
}

}  // namespace
}  // namespace varn

int main() {
  varn::prepare_process();
  // Before this image starts any child: what it has now, the update's restart left behind.
  varn::reap_inherited_children();
  return varn::launcher_main();
}
