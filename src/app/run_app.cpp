/*
 * Takes the process from start-up to exit: the hooks are registered, the configuration is built on
 * a helper thread, and the framework's application is built and run. It leaves through _exit,
 * directly or by way of unrecoverable, so static destructors and atexit handlers do not run and
 * buffered output has to be flushed by hand first.
 */
#include "src/app/run_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "src/app/app_config.h"
#include "src/app/setup.h"
#include "src/framework/gtk/gtk_app.h"

namespace talvo::app {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<framework::AppConfig> config;
  std::string error;
};

// Runs on the helper thread. Exceptions become text here because one that left a thread's start
// function would end the process through std::terminate.
void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = build_app_config();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

framework::AppConfig build_config_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                 pthread_create(&thread, &attr, build_config_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) unrecoverable("unable to create thread with 8MiB stack");
  // The join makes the thread's writes to job visible here, and keeps job, a local of this frame,
  // alive until the thread is done with it.
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.error.c_str());
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

void run_app(int argc, char** argv) { run_app(argc, argv, http::Client::Settings{}); }

void run_app(int argc, char** argv, http::Client::Settings http_settings) {
  framework::AppBuilder builder = app_builder(std::move(http_settings));

  framework::AppConfig config = build_config_on_big_stack();

  auto built = framework::gtk::build(builder.take(), std::move(config), argc, argv);
  if (!built) unrecoverable("error while running talvo: " + built.error().message);
  if (built.value().handed_over) {
    std::fflush(stdout);
    _exit(0);
  }
  int code = framework::gtk::run(*built.value().app);
  // Tasks may still hold AppState; end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace talvo::app
