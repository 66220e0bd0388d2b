# The index pages quorbex-batch writes into TARGET. They walk TARGET by
# directory descriptors, so like the batch they are not built for Windows.
add_library(quorbex_index_pages STATIC ${CMAKE_CURRENT_LIST_DIR}/index_pages.cpp)
target_include_directories(quorbex_index_pages PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The picture's size and the label's length, from the converter's headers.
target_include_directories(quorbex_index_pages PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quorbex_index_pages PRIVATE quorbex_flags)
