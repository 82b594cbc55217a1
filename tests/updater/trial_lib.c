/* The library the trial fixtures link: with TRIAL_HAS_CALL the build they were linked against, without
   it an older build of the same library that lacks the call. */
#ifdef TRIAL_HAS_CALL
int tk_trial_call(void) { return 0; }
#endif
int tk_trial_other(void) { return 0; }
