/* The calling process's own task handle, from C so that every caller can reach it. On this platform
   the handle is the process id, which names the process's /proc entry. */
#ifndef MACH_TASK_SELF_WRAPPER_H
#define MACH_TASK_SELF_WRAPPER_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

pid_t get_current_task_port(void);

#ifdef __cplusplus
}
#endif

#endif
