add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough)
if(VANTOR_WERROR)
  target_compile_options(vantor_warnings INTERFACE -Werror)
endif()
if(VANTOR_FUZZ)
  # Coverage for libFuzzer everywhere; only the fuzz binaries link its main. Without the
  # function-type check: clang 14 cannot assemble it beside coverage in coroutines ("Cannot
  # represent a difference across sections").
  target_compile_options(vantor_warnings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(vantor_warnings INTERFACE -fsanitize=address,undefined)
endif()
if(VANTOR_TSAN)
  # Asio orders handlers with std::atomic_thread_fence, which ThreadSanitizer cannot follow and
  # g++ warns about (-Wtsan): its fenced blocks are switched off in this build (the scheduler's
  # own locks order the handlers), and the remaining reference-count fence is let through.
  target_compile_options(vantor_warnings INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    -Wno-tsan)
  target_compile_definitions(vantor_warnings INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
  target_link_options(vantor_warnings INTERFACE -fsanitize=thread)
endif()
if(VANTOR_SANITIZE)
  target_compile_options(vantor_warnings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantor_warnings INTERFACE -fsanitize=address,undefined)
endif()
