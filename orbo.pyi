"""Type stubs of the orbo extension module."""
