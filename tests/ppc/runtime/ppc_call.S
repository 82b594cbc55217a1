# fx_call: calls fx_state.fn with every register taken from fx_state (r1 too: the stack the
# runtime's placement has), and after the function returns puts every register back into it.
# fx_return is where the function returns to: LR as it is called. The caller's own registers
# are kept in its frame and come back before fx_call returns.
#
# The layout of struct fx_regs (ppc_regs.h): gpr at 0, fpr at 128, cr 384, xer 388,
# ctr 392, lr 396, fn 400, fpscr 408 (its low word).
    .text
    .globl fx_call
    .type fx_call, @function
fx_call:
    stwu r1, -256(r1)
    mflr r0
    stw r0, 260(r1)
    stmw r13, 8(r1)
    stw r2, 84(r1)
    mfcr r0
    stw r0, 88(r1)
    stfd f14, 96(r1)
    stfd f15, 104(r1)
    stfd f16, 112(r1)
    stfd f17, 120(r1)
    stfd f18, 128(r1)
    stfd f19, 136(r1)
    stfd f20, 144(r1)
    stfd f21, 152(r1)
    stfd f22, 160(r1)
    stfd f23, 168(r1)
    stfd f24, 176(r1)
    stfd f25, 184(r1)
    stfd f26, 192(r1)
    stfd f27, 200(r1)
    stfd f28, 208(r1)
    stfd f29, 216(r1)
    stfd f30, 224(r1)
    stfd f31, 232(r1)
    lis r3, fx_saved_sp@ha
    stw r1, fx_saved_sp@l(r3)
    lis r12, fx_state@ha
    addi r12, r12, fx_state@l
    lwz r0, 400(r12)
    mtctr r0
    lwz r0, 384(r12)
    mtcrf 0xFF, r0
    lwz r0, 388(r12)
    mtxer r0
    lfd f0, 408(r12)
    mtfsf 0xFF, f0
    lfd f0, 128(r12)
    lfd f1, 136(r12)
    lfd f2, 144(r12)
    lfd f3, 152(r12)
    lfd f4, 160(r12)
    lfd f5, 168(r12)
    lfd f6, 176(r12)
    lfd f7, 184(r12)
    lfd f8, 192(r12)
    lfd f9, 200(r12)
    lfd f10, 208(r12)
    lfd f11, 216(r12)
    lfd f12, 224(r12)
    lfd f13, 232(r12)
    lfd f14, 240(r12)
    lfd f15, 248(r12)
    lfd f16, 256(r12)
    lfd f17, 264(r12)
    lfd f18, 272(r12)
    lfd f19, 280(r12)
    lfd f20, 288(r12)
    lfd f21, 296(r12)
    lfd f22, 304(r12)
    lfd f23, 312(r12)
    lfd f24, 320(r12)
    lfd f25, 328(r12)
    lfd f26, 336(r12)
    lfd f27, 344(r12)
    lfd f28, 352(r12)
    lfd f29, 360(r12)
    lfd f30, 368(r12)
    lfd f31, 376(r12)
    lwz r0, 0(r12)
    lwz r1, 4(r12)
    lwz r2, 8(r12)
    lwz r3, 12(r12)
    lwz r4, 16(r12)
    lwz r5, 20(r12)
    lwz r6, 24(r12)
    lwz r7, 28(r12)
    lwz r8, 32(r12)
    lwz r9, 36(r12)
    lwz r10, 40(r12)
    lwz r11, 44(r12)
    lmw r13, 52(r12)
    lwz r12, 48(r12)
    bctrl
    .globl fx_return
fx_return:
    # r31 waits below the stack the function left while it points at the state.
    stw r31, -4(r1)
    lis r31, fx_state@ha
    addi r31, r31, fx_state@l
    stw r0, 0(r31)
    stmw r1, 4(r31)
    lwz r0, -4(r1)
    stw r0, 124(r31)
    mfcr r0
    stw r0, 384(r31)
    mfxer r0
    stw r0, 388(r31)
    mfctr r0
    stw r0, 392(r31)
    mflr r0
    stw r0, 396(r31)
    stfd f0, 128(r31)
    stfd f1, 136(r31)
    stfd f2, 144(r31)
    stfd f3, 152(r31)
    stfd f4, 160(r31)
    stfd f5, 168(r31)
    stfd f6, 176(r31)
    stfd f7, 184(r31)
    stfd f8, 192(r31)
    stfd f9, 200(r31)
    stfd f10, 208(r31)
    stfd f11, 216(r31)
    stfd f12, 224(r31)
    stfd f13, 232(r31)
    stfd f14, 240(r31)
    stfd f15, 248(r31)
    stfd f16, 256(r31)
    stfd f17, 264(r31)
    stfd f18, 272(r31)
    stfd f19, 280(r31)
    stfd f20, 288(r31)
    stfd f21, 296(r31)
    stfd f22, 304(r31)
    stfd f23, 312(r31)
    stfd f24, 320(r31)
    stfd f25, 328(r31)
    stfd f26, 336(r31)
    stfd f27, 344(r31)
    stfd f28, 352(r31)
    stfd f29, 360(r31)
    stfd f30, 368(r31)
    stfd f31, 376(r31)
    mffs f0
    stfd f0, 408(r31)
    lis r3, fx_saved_sp@ha
    lwz r1, fx_saved_sp@l(r3)
    lwz r0, 88(r1)
    mtcrf 0xFF, r0
    lwz r2, 84(r1)
    lmw r13, 8(r1)
    lfd f14, 96(r1)
    lfd f15, 104(r1)
    lfd f16, 112(r1)
    lfd f17, 120(r1)
    lfd f18, 128(r1)
    lfd f19, 136(r1)
    lfd f20, 144(r1)
    lfd f21, 152(r1)
    lfd f22, 160(r1)
    lfd f23, 168(r1)
    lfd f24, 176(r1)
    lfd f25, 184(r1)
    lfd f26, 192(r1)
    lfd f27, 200(r1)
    lfd f28, 208(r1)
    lfd f29, 216(r1)
    lfd f30, 224(r1)
    lfd f31, 232(r1)
    lwz r0, 260(r1)
    mtlr r0
    addi r1, r1, 256
    blr
    .size fx_call, . - fx_call

    .bss
    .balign 4
fx_saved_sp:
    .space 4

    .section .note.GNU-stack, "", @progbits
