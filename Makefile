# Front door over CMake.
#   make        build build/capsule-runtime.efi
#   make check  build and run every test
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14

.PHONY: all image check clean

all: image

$(BUILD)/CMakeCache.txt:
	scripts/install-deps.sh build test
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

image: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build
	cmake --build $(BUILD) --target capsule_runtime_image

check: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build test
	cmake --build $(BUILD) -j2
	ctest --test-dir $(BUILD) --output-on-failure

clean:
	rm -rf $(BUILD)
