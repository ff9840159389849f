// Blocking locks and signals for programs whose waits need not yield
// (revname-log), over the system layer's own.
#include "os/platform.h"
#include "os/system.h"

// The public types are the system layer's under other names, so that
// platform.h stays free of the system layer.
platform_lock* platform_lock_create() {
  return reinterpret_cast<platform_lock*>(system_lock_create());
}

void platform_lock_destroy(platform_lock* lock) {
  system_lock_destroy(reinterpret_cast<system_lock*>(lock));
}

void platform_lock_acquire(platform_lock* lock) {
  system_lock_acquire(reinterpret_cast<system_lock*>(lock));
}

void platform_lock_release(platform_lock* lock) {
  system_lock_release(reinterpret_cast<system_lock*>(lock));
}

platform_condition* platform_condition_create() {
  return reinterpret_cast<platform_condition*>(system_condition_create());
}

void platform_condition_destroy(platform_condition* signal) {
  system_condition_destroy(reinterpret_cast<system_condition*>(signal));
}

void platform_condition_wait(platform_condition* signal, platform_lock* lock) {
  system_condition_wait(reinterpret_cast<system_condition*>(signal),
                        reinterpret_cast<system_lock*>(lock), -1);
}

int platform_condition_wait_ms(platform_condition* signal, platform_lock* lock,
                               int64_t milliseconds) {
  return system_condition_wait(reinterpret_cast<system_condition*>(signal),
                               reinterpret_cast<system_lock*>(lock),
                               system_clock_ms() + milliseconds);
}

void platform_condition_wake_all(platform_condition* signal) {
  system_condition_wake_all(reinterpret_cast<system_condition*>(signal));
}

int64_t platform_clock_ms() {
  return system_clock_ms();
}
