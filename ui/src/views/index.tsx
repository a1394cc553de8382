// Which component shows which view.

import type { ComponentType } from 'react';
import { useServices } from '../ui/context';
import { useStore } from '../ui/hooks';
import { isAutomationView, type ViewKey } from './rail';
import { TodayView } from './today/TodayView';
import { ApprovalsView } from './console/ApprovalsView';
import { ChatsView } from './chats/ChatsView';
import { EmailView } from './email/EmailView';
import { CalendarView } from './calendar/CalendarView';
import { AssistantView } from './assistant/AssistantView';
import { AutomationPage, AutomationsView } from './mods/AutomationsView';
import { AgentsView } from './agents/AgentsView';
import { FormsView } from './forms/FormsView';
import { CalculatorView } from './calc/CalculatorView';
import { RedactView } from './redact/RedactView';
import { CompareView } from './compare';
import { ScreensView } from './screens/ScreensView';
import { RecordsView } from './records/RecordsView';
import { FilesView } from './files/FilesView';
import { MemoryView } from './memory/MemoryView';
import { PermissionsView } from './permissions/PermissionsView';
import { HistoryView } from './history/HistoryView';
import { ReportsView } from './reports/ReportsView';
import { ApiKeysView } from './apikeys/ApiKeysView';
import { ConnectionsView } from './connections/ConnectionsView';
import { SettingsView } from './settings/SettingsView';
import { AboutView } from './about/AboutView';
import { CustomerView } from './customer/CustomerView';
import { RouterLabView } from './lab/RouterLabView';

export const VIEWS: Record<Exclude<ViewKey, `mod:${string}`>, ComponentType> = {
  today: TodayView,
  console: ApprovalsView,
  chats: ChatsView,
  email: EmailView,
  calendar: CalendarView,
  assistant: AssistantView,
  mods: AutomationsView,
  agents: AgentsView,
  forms: FormsView,
  calc: CalculatorView,
  redact: RedactView,
  compare: CompareView,
  screens: ScreensView,
  records: RecordsView,
  files: FilesView,
  memory: MemoryView,
  permissions: PermissionsView,
  history: HistoryView,
  reports: ReportsView,
  apikeys: ApiKeysView,
  connections: ConnectionsView,
  settings: SettingsView,
  about: AboutView,
  customer: CustomerView,
  lab: RouterLabView,
};

export function ViewSwitch({ view }: { view: ViewKey }) {
  const s = useServices();
  const consoleOn = useStore(s.consoleMode.subscribe, s.consoleMode.get);
  if (isAutomationView(view)) return <AutomationPage key={view} id={view.slice(4)} />;
  const shown = view === 'lab' && !consoleOn ? 'today' : view;
  const View = VIEWS[shown as keyof typeof VIEWS];
  return <View key={shown} />;
}
