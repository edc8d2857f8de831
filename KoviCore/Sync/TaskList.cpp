#include "KoviCore/Sync/TaskList.h"

namespace Sync {

TaskList::Task::Task(boost::shared_ptr<boost::thread> thread, boost::shared_ptr<File> file, Kind kind)
    : thread(std::move(thread)), file(std::move(file)), kind(kind)
{
}

void TaskList::Task::touch()
{
}

std::uint32_t TaskList::Task::lastTouch() const
{
    return 0;
}

TaskList::TaskPtr TaskList::newTask(const Body&, Kind, const boost::shared_ptr<File>&)
{
    return TaskPtr();
}

TaskList::TaskPtr TaskList::findOrStart(const Body&, Kind, const boost::shared_ptr<File>&, bool& started)
{
    started = false;
    return TaskPtr();
}

TaskList::TaskPtr TaskList::find(const boost::shared_ptr<File>&) const
{
    return TaskPtr();
}

void TaskList::join(const boost::shared_ptr<File>&, std::int64_t)
{
}

TaskList::TaskPtr TaskList::get(const boost::shared_ptr<File>&)
{
    return TaskPtr();
}

void TaskList::stop(const boost::shared_ptr<File>&)
{
}

void TaskList::interruptAll()
{
}

void TaskList::upkeep(std::uint32_t)
{
}

unsigned TaskList::count() const
{
    return 0;
}

unsigned TaskList::countDownloads() const
{
    return 0;
}

void TaskList::reap()
{
}

} // namespace Sync
