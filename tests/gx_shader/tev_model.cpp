// CPU model of the console TEV, alpha test and EFB output used to check rendered pixels.
