// The processor features the hot loops are also built for. Each loop is
// one inline body compiled twice, for the baseline and with BMI2 (shifts
// by any register, in one instruction: the bit reads' whole cost), and
// picked at run time. KARVEX_PORTABLE leaves the baseline alone.
#ifndef KARVEX_ZSTD_CPU_H
#define KARVEX_ZSTD_CPU_H

#if defined(__x86_64__) && !defined(KARVEX_PORTABLE)
#define ZSTD_BMI2_PATH 1
#include <cpuid.h>

static inline bool cpu_has_bmi2()
{
    static int known = -1;
    if (known < 0) {
        // cpuid directly: the compiler's CPU-model support costs the stub
        // eight kilobytes.
        unsigned a, b, c, d;
        known = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_BMI2);
    }
    return known;
}
#define ZSTD_TARGET_BMI2 __attribute__((target("bmi2")))
#else
#define ZSTD_BMI2_PATH 0
#endif

#endif
