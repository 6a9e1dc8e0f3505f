// A scanner library that declares the right interface version but exports no factory.
extern "C" int zelto_vindle_interface_version() {
  return 1;
}
