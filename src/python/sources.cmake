list(APPEND ORBO_PYTHON_SOURCES
  src/python/bridge.cpp
  src/python/client.cpp
  src/python/cli_main.cpp
  src/python/env.cpp
  src/python/environ.cpp
  src/python/function.cpp
  src/python/job.cpp
  src/python/module.cpp
  src/python/pickle.cpp
  src/python/py.cpp
)
