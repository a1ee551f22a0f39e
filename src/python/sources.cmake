list(APPEND ORBO_PYTHON_SOURCES
  src/python/module.cpp
  src/python/py.cpp
)
