# One instruction per function: the test sets the registers, calls it and checks
# the result against values worked out by hand from the instruction's rules.
    .macro CASE name
    .globl \name
    .type \name, @function
\name:
    .endm
    .macro END name
    blr
    .size \name, . - \name
    .endm

    .text
CASE t_ps_add
    ps_add f1, f2, f3
END t_ps_add
CASE t_ps_sub
    ps_sub f1, f2, f3
END t_ps_sub
CASE t_ps_mul
    ps_mul f1, f2, f4
END t_ps_mul
CASE t_ps_div
    ps_div f1, f2, f3
END t_ps_div
CASE t_ps_madd
    ps_madd f1, f2, f4, f3
END t_ps_madd
CASE t_ps_msub
    ps_msub f1, f2, f4, f3
END t_ps_msub
CASE t_ps_nmadd
    ps_nmadd f1, f2, f4, f3
END t_ps_nmadd
CASE t_ps_nmsub
    ps_nmsub f1, f2, f4, f3
END t_ps_nmsub
CASE t_ps_muls0
    ps_muls0 f1, f2, f4
END t_ps_muls0
CASE t_ps_muls1
    ps_muls1 f1, f2, f4
END t_ps_muls1
CASE t_ps_madds0
    ps_madds0 f1, f2, f4, f3
END t_ps_madds0
CASE t_ps_madds1
    ps_madds1 f1, f2, f4, f3
END t_ps_madds1
# frD = frB: both slots come from the old values.
CASE t_ps_sum0
    ps_sum0 f3, f2, f4, f3
END t_ps_sum0
CASE t_ps_sum1
    ps_sum1 f1, f2, f4, f3
END t_ps_sum1
CASE t_ps_res
    ps_res f1, f3
END t_ps_res
CASE t_ps_rsqrte
    ps_rsqrte f1, f3
END t_ps_rsqrte
CASE t_ps_sel
    ps_sel f1, f2, f4, f3
END t_ps_sel
CASE t_ps_neg
    ps_neg f1, f3
END t_ps_neg
CASE t_ps_mr_rc
    ps_mr. f1, f3
END t_ps_mr_rc
CASE t_ps_nabs
    ps_nabs f1, f3
END t_ps_nabs
CASE t_ps_abs
    ps_abs f1, f3
END t_ps_abs
CASE t_ps_merge00
    ps_merge00 f1, f2, f3
END t_ps_merge00
CASE t_ps_merge01
    ps_merge01 f1, f2, f3
END t_ps_merge01
# frD = frA.
CASE t_ps_merge10
    ps_merge10 f2, f2, f3
END t_ps_merge10
CASE t_ps_merge11
    ps_merge11 f1, f2, f3
END t_ps_merge11
CASE t_ps_cmpu0
    ps_cmpu0 cr3, f2, f3
END t_ps_cmpu0
CASE t_ps_cmpo0
    ps_cmpo0 cr3, f2, f3
END t_ps_cmpo0
CASE t_ps_cmpu1
    ps_cmpu1 cr3, f2, f3
END t_ps_cmpu1
CASE t_ps_cmpo1
    ps_cmpo1 cr3, f2, f3
END t_ps_cmpo1
CASE t_ps_add_rc
    ps_add. f1, f2, f3
END t_ps_add_rc
# Quantized transfers: r3 the address, r4 an index; GQR numbers as named.
CASE t_psq_l_w1_q0
    psq_l f1, 0(r3), 1, 0
END t_psq_l_w1_q0
CASE t_psq_l_w0_q1
    psq_l f1, 0(r3), 0, 1
END t_psq_l_w0_q1
CASE t_psq_l_disp_minus1
    psq_l f1, -1(r3), 1, 0
END t_psq_l_disp_minus1
CASE t_psq_lu
    psq_lu f1, 8(r3), 0, 1
END t_psq_lu
CASE t_psq_lx_ra0
    psq_lx f1, 0, r4, 0, 1
END t_psq_lx_ra0
CASE t_psq_lux
    psq_lux f1, r3, r4, 1, 1
END t_psq_lux
# A straight line from a quantized load to a store: singles pass unchanged.
CASE t_psq_l_st
    psq_l f1, 0(r3), 0, 1
    psq_st f1, 8(r3), 0, 1
END t_psq_l_st
CASE t_psq_st_w0_q2
    psq_st f1, 0(r3), 0, 2
END t_psq_st_w0_q2
CASE t_psq_st_w1_q2
    psq_st f1, 0(r3), 1, 2
END t_psq_st_w1_q2
CASE t_psq_stu
    psq_stu f1, -4(r3), 0, 2
END t_psq_stu
CASE t_psq_stx
    psq_stx f1, r3, r4, 0, 2
END t_psq_stx
CASE t_psq_stux
    psq_stux f1, r3, r4, 1, 2
END t_psq_stux
CASE t_dcbz_l
    dcbz_l 0, r4
END t_dcbz_l

# Scalar floating point that qemu cannot check against these rules.
CASE t_fadds
    fadds f1, f2, f3
END t_fadds
CASE t_fadd
    fadd f1, f2, f3
END t_fadd
CASE t_fmadds
    fmadds f1, f2, f4, f3
END t_fmadds
CASE t_fmsubs
    fmsubs f1, f2, f4, f3
END t_fmsubs
CASE t_fnmadds
    fnmadds f1, f2, f4, f3
END t_fnmadds
CASE t_fnmsubs
    fnmsubs f1, f2, f4, f3
END t_fnmsubs
CASE t_stfs
    stfs f1, 0(r3)
END t_stfs
CASE t_stfsu
    stfsu f1, 4(r3)
END t_stfsu
CASE t_stfsx
    stfsx f1, r3, r4
END t_stfsx
CASE t_stfsux
    stfsux f1, r3, r4
END t_stfsux
CASE t_fres
    fres f1, f3
END t_fres
CASE t_frsqrte
    frsqrte f1, f3
END t_frsqrte
CASE t_fsqrt
    .long 0xFC20182C    # fsqrt f1, f3
END t_fsqrt
CASE t_fsel
    fsel f1, f2, f4, f3
END t_fsel
CASE t_fctiw
    fctiw f1, f3
END t_fctiw
CASE t_fctiwz
    fctiwz f1, f3
END t_fctiwz
CASE t_fctiwz_single
    frsp f3, f3
    fctiwz f1, f3
END t_fctiwz_single
CASE t_fctiw_single
    frsp f3, f3
    fctiw f1, f3
END t_fctiw_single
CASE t_fcmpu
    fcmpu cr3, f2, f3
END t_fcmpu
CASE t_fcmpo
    fcmpo cr3, f2, f3
END t_fcmpo
CASE t_mtfsf_mffs
    mtfsf 0xFF, f3
    mffs f1
END t_mtfsf_mffs
CASE t_mtfsb1
    mtfsb1 3
END t_mtfsb1
CASE t_fmr_rc
    fmr. f1, f3
END t_fmr_rc
CASE t_fadd_rc
    fadd. f1, f2, f3
END t_fadd_rc
CASE t_frsp
    frsp f1, f3
END t_frsp
CASE t_fneg
    fneg f1, f3
END t_fneg

# Opcode-31 forms outside what qemu and the console agree on.
CASE t_mcrxr
    mcrxr cr2
END t_mcrxr
CASE t_xer_roundtrip
    mtxer r3
    mfxer r4
END t_xer_roundtrip
CASE t_divw
    divw r5, r3, r4
END t_divw
CASE t_divwu
    divwu r5, r3, r4
END t_divwu
CASE t_divwo_rc
    divwo. r5, r3, r4
END t_divwo_rc
CASE t_dcbz
    dcbz r3, r4
END t_dcbz
CASE t_stfiwx
    stfiwx f3, r3, r4
END t_stfiwx
CASE t_lfsx
    lfsx f1, r3, r4
END t_lfsx
# Moves of a loaded single, each a copy of its bits.
CASE t_lfs_moves
    lfs f1, 0(r3)
    fmr f2, f1
    fneg f3, f1
    ps_merge00 f4, f1, f1
END t_lfs_moves
CASE t_lfdx
    lfdx f1, 0, r4
END t_lfdx
CASE t_msr
    mtmsr r3
    mfmsr r4
END t_msr
CASE t_gqr
    mtspr 913, r3
    mfspr r4, 913
END t_gqr
CASE t_mfsr_tw
    mfsr r4, 3
    tw 4, r3, r3
END t_mfsr_tw

# Words with no translation: counted by the recompiler, never reached here.
CASE t_unsupported
    .long 0xFC201830          # fre f1, f3 (opcode 63, xo5 24)
    .long 0x7C60F828          # lwarx r3, 0, r31
    .long 0x13E3F7C0          # opcode 4, xo10 992
END t_unsupported
