#include "sys/task.h"

#include <pthread.h>

#include <memory>

namespace tidelark {
namespace {

// Connection tasks need little stack; a small one keeps thousands of them cheap.
constexpr size_t taskStackSize = 256 * 1024;

void* runTask(void* arg)
{
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

struct ThreadAttr {
    pthread_attr_t attr;
    ThreadAttr() { pthread_attr_init(&attr); }
    ~ThreadAttr() { pthread_attr_destroy(&attr); }
    ThreadAttr(const ThreadAttr&) = delete;
    ThreadAttr& operator=(const ThreadAttr&) = delete;
};

} // namespace

bool startDetachedTask(std::function<void()> fn)
{
    ThreadAttr attr;
    pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr.attr, taskStackSize);
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread;
    if (pthread_create(&thread, &attr.attr, runTask, owned.get()) != 0) return false;
    owned.release(); // the thread owns it now
    return true;
}

} // namespace tidelark
