# Run after pcxtool is linked: its dependency on the kernel becomes the path
# $ORIGIN/../lib/libimgkernel.so and it keeps no run path, so the loader opens that one file
# instead of searching a run path (where it first looks in glibc's hardware subfolders).
# A script rather than a command line: no shell or Ninja quoting touches the literal $ORIGIN.
execute_process(
  COMMAND ${PATCHELF} --replace-needed libimgkernel.so [[$ORIGIN/../lib/libimgkernel.so]]
          --remove-rpath ${TOOL}
  COMMAND_ERROR_IS_FATAL ANY)
