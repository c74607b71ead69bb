// The registry's inner parts: per type name the registrations in the order they were made, each
// with a counter of the data objects alive through it, and the holders those objects travel in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "root/critical_section.h"
#include "root/handles.h"
#include "root/recursive_shared_mutex.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::serialization::impl {

// The live uses of one registration; the event is signalled exactly while there are none.
class UsageCounter {
 public:
  UsageCounter();
  void add();
  void remove();
  // Returns once the count is 0.
  void wait_unused();

 private:
  threading::critical_section lock_;
  std::uint32_t count_ = 0;
  handles::kernel_handle unused_;  // manual reset
};

class IDataCreatorObject : public tasklib::keep_registered {
 public:
  virtual std::shared_ptr<IData> Create(const std::string& type_name) = 0;
};

// One use of one registration, from CreateData until its holder goes.
class use_creator final : public mi::Exportable<IDataCreatorObject> {
 public:
  use_creator(std::shared_ptr<UsageCounter> counter, std::shared_ptr<data_creator> creator);
  use_creator(const use_creator&) = delete;
  use_creator& operator=(const use_creator&) = delete;
  ~use_creator() override;
  // std::bad_function_call for an empty creator.
  std::shared_ptr<IData> Create(const std::string& type_name) override;

 private:
  std::shared_ptr<UsageCounter> counter_;
  std::shared_ptr<data_creator> creator_;
};

class DataCreatorMap : public std::enable_shared_from_this<DataCreatorMap> {
 public:
  // The cookie releases the registration; std::bad_weak_ptr when the map has no owner.
  std::shared_ptr<tasklib::keep_registered> AddCreator(const std::string& type_name, data_creator creator);
  // The oldest registration of the name in use, or null when there is none.
  std::shared_ptr<use_creator> FindCreator(const std::string& type_name);
  // Waits until no data made through the registration lives.
  void RemoveCreator(const std::string& type_name, std::uint32_t number);

 private:
  struct entry {
    std::uint32_t number;
    std::shared_ptr<UsageCounter> counter;
    std::shared_ptr<data_creator> creator;
  };

  std::shared_ptr<tasklib::keep_registered> make_keep_creator_registered(const std::string& type_name,
                                                                         std::uint32_t number);

  threading::recursive_shared_mutex lock_;
  std::uint32_t last_number_ = 0;
  std::map<std::string, std::vector<entry>> creators_;  // names compared byte by byte
};

// The holder of data made by a registration: the data goes first, then the use.
class creator_data_holder final : public mi::Exportable<IDataHolder> {
 public:
  creator_data_holder(std::shared_ptr<use_creator> use, std::shared_ptr<IData> data)
      : use_(std::move(use)), data_(std::move(data)) {}
  IData* GetData() const override { return data_.get(); }

 private:
  std::shared_ptr<use_creator> use_;
  std::shared_ptr<IData> data_;
};

// The holder of data the caller made: keeps the module of the data's code loaded.
class module_data_holder final : public mi::Exportable<IDataHolder> {
 public:
  module_data_holder(const void* address, std::shared_ptr<IData> data);
  module_data_holder(const module_data_holder&) = delete;
  module_data_holder& operator=(const module_data_holder&) = delete;
  ~module_data_holder() override;
  IData* GetData() const override { return data_.get(); }

 private:
  platform::HMODULE module_ = nullptr;
  std::shared_ptr<IData> data_;
};

class BinSerializationModule : public mi::Module<IBinSerializationModule>,
                               public std::enable_shared_from_this<BinSerializationModule> {
 public:
  // Registers the eighteen built-in types.
  BinSerializationModule();
  BinSerializationModule(const BinSerializationModule&) = delete;
  BinSerializationModule& operator=(const BinSerializationModule&) = delete;
  // Releases the built-in registrations, newest first, then the map.
  ~BinSerializationModule() override;

  std::uint32_t GetLongevity() const override;
  std::shared_ptr<tasklib::keep_registered> RegisterCreator(const std::string& type_name,
                                                            data_creator creator) override;
  holder_ptr CreateData(const std::string& type_name) override;
  holder_ptr CreateData(std::shared_ptr<IData> data, const void* address) override;

 private:
  template <typename Data>
  void RegsterDataTypeForever();

  std::shared_ptr<DataCreatorMap> map_;
  tasklib::registrations registrations_;
};

}  // namespace qel::serialization::impl
