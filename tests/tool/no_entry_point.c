/* A loadable library that is not a ruvex plug-in: it exports a function,
 * but not the entry point, so that ruvex-dis has to refuse it. */
int not_the_entry_point(void) { return 0; }
