import {
  Activity, BarChart3, BookUser, Bot, Brain, Calculator, CalendarDays, ClipboardList, EyeOff, FileText,
  FlaskConical, GitCompare, History, Info, KeyRound, ListChecks, Mail, MessagesSquare, Monitor, Plug,
  Settings, ShieldCheck, Sparkles, Sun, User, Workflow, type LucideIcon,
} from 'lucide-react';

export const VIEW_ICONS: Record<string, LucideIcon> = {
  today: Sun,
  console: ListChecks,
  chats: MessagesSquare,
  email: Mail,
  calendar: CalendarDays,
  assistant: Sparkles,
  mods: Workflow,
  agents: Bot,
  forms: ClipboardList,
  calc: Calculator,
  redact: EyeOff,
  compare: GitCompare,
  screens: Monitor,
  records: BookUser,
  files: FileText,
  memory: Brain,
  permissions: ShieldCheck,
  history: History,
  reports: BarChart3,
  apikeys: KeyRound,
  connections: Plug,
  settings: Settings,
  about: Info,
  customer: User,
  lab: FlaskConical,
};

export function viewIcon(key: string): LucideIcon {
  return VIEW_ICONS[key] ?? Activity;
}
